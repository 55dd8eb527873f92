// The page's worker: it runs the converter's module (KvdModule, in front
// of this script) and gives it its files. A file to read is one the user
// chose (a File), read a piece at a time with FileReaderSync, or its bytes
// whole where this worker cannot read files (WebKit's, on a page opened
// from disk: the page reads them and hands them over). Where the
// browser gives the page its private file system (see PrivateFiles), the
// target and scratch files are files there, which the module writes and
// reads in place through synchronous access handles, and the target is
// handed to the page as a File on disk; elsewhere the scratch file is
// pieces of memory of the worker's (see MemoryFile) and the target pieces
// that become Blobs as they are written (see TargetFile), each up to the
// limit the page gives. Nothing else is read or written.
'use strict';

// System error codes the module knows (the Windows ones).
const kFileNotFound = 2;
const kAccessDenied = 5;
const kInvalidHandle = 6;
const kWriteFault = 29;
const kDiskFull = 112;

// The most of a file read from the browser at a time, and the least.
const kWindow = 64 << 20;
const kFirstWindow = 64 << 10;

// Scratch files in memory are pieces of this size, made as they are written.
const kPiece = 16 << 20;

// A scratch file in memory: pieces at any offset, the bytes never written
// zero.
class MemoryFile {
  constructor(limit) {
    this.pieces = [];
    this.size = 0;
    this.limit = limit;
  }
  write(offset, bytes) {
    const end = offset + bytes.length;
    if (end > this.limit) return false;
    let done = 0;
    while (done < bytes.length) {
      const at = offset + done;
      const index = Math.floor(at / kPiece);
      const within = at - index * kPiece;
      const n = Math.min(bytes.length - done, kPiece - within);
      if (!this.pieces[index]) this.pieces[index] = new Uint8Array(kPiece);
      this.pieces[index].set(bytes.subarray(done, done + n), within);
      done += n;
    }
    this.size = Math.max(this.size, end);
    return true;
  }
  read(offset, target) {
    const n = Math.max(0, Math.min(target.length, this.size - offset));
    let done = 0;
    while (done < n) {
      const at = offset + done;
      const index = Math.floor(at / kPiece);
      const within = at - index * kPiece;
      const take = Math.min(n - done, kPiece - within);
      const piece = this.pieces[index];
      if (piece) {
        target.set(piece.subarray(within, within + take), done);
      } else {
        target.fill(0, done, done + take);
      }
      done += take;
    }
    return n;
  }
}

// Target pieces are this size: small, so that the few being written are
// all the worker holds of a target.
const kTargetPiece = 4 << 20;

// A target made in memory, which is only written: in pieces of
// kTargetPiece at any offset, the bytes never written zero. A piece is
// written in a buffer of the worker's, and once all its bytes are written
// it becomes a Blob (the browser's storage, out of the worker's memory)
// and its buffer serves the next piece. A later write to such a piece
// makes it a Blob of the old one's parts around the new bytes. The file is
// then one Blob of the pieces' Blobs, so that nothing holds it whole but
// the browser's storage, once.
class TargetFile {
  constructor(limit) {
    this.pieces = [];  // each {bytes, written} while written, then {blob}
    this.spares = [];  // buffers of pieces made Blobs, for the next ones
    this.size = 0;
    this.limit = limit;
  }
  read() {
    return -kAccessDenied;  // a target is only written
  }
  write(offset, bytes) {
    const end = offset + bytes.length;
    if (end > this.limit) return false;
    for (let done = 0; done < bytes.length;) {
      const at = offset + done;
      const index = Math.floor(at / kTargetPiece);
      const within = at - index * kTargetPiece;
      const n = Math.min(bytes.length - done, kTargetPiece - within);
      this.writePiece(index, within, bytes.subarray(done, done + n));
      done += n;
    }
    this.size = Math.max(this.size, end);
    return true;
  }
  writePiece(index, within, bytes) {
    let piece = this.pieces[index];
    if (piece && piece.blob) {
      const {blob} = piece;
      piece.blob = new Blob([blob.slice(0, within), bytes, blob.slice(within + bytes.length)]);
      return;
    }
    if (!piece) piece = this.pieces[index] = {bytes: this.buffer(), written: []};
    piece.bytes.set(bytes, within);
    // The stretches written, in order and apart; one from 0 to the end
    // when the piece is whole.
    const stretches = [];
    let start = within;
    let stop = within + bytes.length;
    for (const [a, b] of piece.written) {
      if (b < start || a > stop) {
        stretches.push([a, b]);
      } else {
        start = Math.min(start, a);
        stop = Math.max(stop, b);
      }
    }
    stretches.push([start, stop]);
    stretches.sort((x, y) => x[0] - y[0]);
    piece.written = stretches;
    if (stretches.length === 1 && start === 0 && stop === kTargetPiece) this.seal(piece, kTargetPiece);
  }
  buffer() {
    const spare = this.spares.pop();
    if (!spare) return new Uint8Array(kTargetPiece);
    spare.fill(0);
    return spare;
  }
  // The piece's first n bytes become a Blob; its buffer goes to the spares.
  seal(piece, n) {
    piece.blob = new Blob([piece.bytes.subarray(0, n)]);
    if (this.spares.length < 2) this.spares.push(piece.bytes);
    piece.bytes = null;
    piece.written = null;
  }
  // The file as one Blob, made of its pieces' Blobs (no bytes copied).
  blob(type) {
    const parts = [];
    for (let at = 0, index = 0; at < this.size; at += kTargetPiece, ++index) {
      const n = Math.min(kTargetPiece, this.size - at);
      let piece = this.pieces[index];
      if (!piece) piece = {bytes: new Uint8Array(n)};
      if (!piece.blob) this.seal(piece, n);
      parts.push(piece.blob.size > n ? piece.blob.slice(0, n) : piece.blob);
    }
    this.pieces = [];
    this.spares = [];
    return new Blob(parts, {type});
  }
}

// Files in the origin's private file system: each worker's are named
// kPrivatePrefix, the worker's id, '-' and a number, and the worker holds
// a lock named kPrivatePrefix and its id while it lives. A worker that
// starts removes the files whose lock is free: those of a page closed
// or crashed before it removed them itself.
const kPrivatePrefix = 'kvd-page-';

class PrivateFiles {
  // The private files of this worker, or null where the browser gives no
  // private file system (or no synchronous access to it) to this page, or
  // when `inMemory` (which still removes what closed pages left).
  static async open(inMemory) {
    if (!self.navigator || !navigator.storage || !navigator.storage.getDirectory || !navigator.locks ||
        !self.FileSystemFileHandle || !FileSystemFileHandle.prototype.createSyncAccessHandle) {
      return null;
    }
    const id = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
    try {
      const root = await navigator.storage.getDirectory();
      await new Promise((held, refused) => navigator.locks.request(kPrivatePrefix + id, () => {
        held();
        return new Promise(() => {});  // held until the worker ends
      }).catch(refused));
      const names = [];
      for await (const name of root.keys()) {
        if (name.startsWith(kPrivatePrefix)) names.push(name);
      }
      for (const name of names) {
        const owner = name.slice(0, name.lastIndexOf('-'));
        await navigator.locks.request(owner, {ifAvailable: true}, async (lock) => {
          if (lock) await root.removeEntry(name).catch(() => {});
        });
      }
      return inMemory ? null : new PrivateFiles(root, kPrivatePrefix + id + '-');
    } catch (e) {
      return null;  // refused (a page opened from disk in Chromium, for one)
    }
  }
  constructor(root, prefix) {
    this.root = root;
    this.prefix = prefix;
    this.next = 1;
  }
  // A new, empty file: its name and a synchronous access handle to it.
  async create() {
    const name = this.prefix + this.next++;
    const handle = await this.root.getFileHandle(name, {create: true});
    try {
      return {name, handle, access: await handle.createSyncAccessHandle()};
    } catch (e) {
      await this.remove(name);
      throw e;
    }
  }
  async file(name) {
    return (await this.root.getFileHandle(name)).getFile();
  }
  async remove(name) {
    await this.root.removeEntry(name).catch(() => {});
  }
}

// The files of one task: its source (by name), the targets it writes.
class Files {
  constructor() {
    this.reader = new FileReaderSync();
    this.handles = new Map();
    this.next = 1;
    this.task = null;
  }
  add(entry) {
    const handle = this.next++;
    this.handles.set(handle, entry);
    return handle;
  }
  open(name, sizeAt, heapF64) {
    const task = this.task;
    if (!task || task.name !== name) return -kFileNotFound;
    heapF64[sizeAt >> 3] = task.file.size;
    return this.add({source: task.file, position: 0});
  }
  read(handle, data, n, heapU8) {
    const entry = this.handles.get(handle);
    if (!entry) return -kInvalidHandle;
    const got = this.readAt(handle, entry.position, data, n, heapU8);
    if (got > 0) entry.position += got;
    return got;
  }
  seek(handle, position) {
    const entry = this.handles.get(handle);
    if (!entry) return kInvalidHandle;
    entry.position = position;
    return 0;
  }
  readAt(handle, offset, data, n, heapU8) {
    const entry = this.handles.get(handle);
    if (!entry) return -kInvalidHandle;
    if (entry.memory) return entry.memory.read(offset, heapU8.subarray(data, data + n));
    if (entry.access) {
      try {
        return entry.access.read(heapU8.subarray(data, data + n), {at: offset});
      } catch (e) {
        return -kAccessDenied;
      }
    }
    const file = entry.source;
    const end = Math.min(file.size, offset + n);
    if (end <= offset) return 0;
    if (this.task.bytes) {
      // The source's bytes, handed over whole by the page.
      heapU8.set(this.task.bytes.subarray(offset, end), data);
      this.task.progress(end, file.size);
      return end - offset;
    }
    // Each read from the browser costs much beside its bytes: reads that go
    // on from each other, forwards or backwards (a bottom-up BMP), are served
    // from a window of the file that grows up to kWindow; a read elsewhere
    // (the halving of a KVD reader) starts again from a small one.
    let w = entry.window;
    if (!w || offset < w.start || end > w.start + w.bytes.length) {
      const forwards = w && offset >= w.start && offset <= w.start + w.bytes.length;
      const backwards = w && offset < w.start && end >= w.start;
      const size = forwards || backwards ? Math.min(2 * w.size, kWindow) : kFirstWindow;
      const start = backwards ? Math.max(0, Math.min(offset, end - size)) : offset;
      const stop = backwards ? end : Math.min(file.size, Math.max(end, offset + size));
      try {
        w = entry.window = {start, size, bytes: new Uint8Array(this.reader.readAsArrayBuffer(file.slice(start, stop)))};
      } catch (e) {
        // The file changed or went away since the user chose it.
        return -kAccessDenied;
      }
    }
    heapU8.set(w.bytes.subarray(offset - w.start, end - w.start), data);
    this.task.progress(end, file.size);
    return end - offset;
  }
  writeAt(handle, offset, data, n, heapU8) {
    const entry = this.handles.get(handle);
    if (entry && entry.access) {
      // Straight from the module's memory into the file.
      const bytes = heapU8.subarray(data, data + n);
      try {
        for (let done = 0; done < n;) {
          const wrote = entry.access.write(bytes.subarray(done), {at: offset + done});
          if (wrote <= 0) return kWriteFault;
          done += wrote;
        }
      } catch (e) {
        return e && e.name === 'QuotaExceededError' ? kDiskFull : kWriteFault;
      }
      return 0;
    }
    if (!entry || !entry.memory) return kInvalidHandle;
    if (!entry.memory.write(offset, heapU8.subarray(data, data + n))) {
      this.task.tooLarge = entry.target ? 'target' : 'scratch';
      return kDiskFull;
    }
    return 0;
  }
  // A private file made ready for the task, or null when none is left.
  spare() {
    const spares = this.task && this.task.spares;
    return spares && spares.length ? spares.shift() : null;
  }
  scratch() {
    const spare = this.spare();
    if (!spare && this.task && this.task.spareError) return -this.task.spareError;
    // In memory, the scratch file has the target's limit: a small file that
    // says it is a huge picture (a run-length BMP, for one) fails when its
    // pixels pass that, not when the worker's memory runs out.
    return this.add(spare ? {access: spare.access} : {memory: new MemoryFile(this.task ? this.task.limit : 0)});
  }
  close(handle) {
    const entry = this.handles.get(handle);
    if (entry && entry.access) entry.access.close();
    this.handles.delete(handle);
    return 0;
  }
  createTarget(name) {
    const task = this.task;
    if (!task) return -kAccessDenied;
    const spare = this.spare();
    if (spare) return this.add({access: spare.access, target: name, file: spare.name});
    if (task.spareError) return -task.spareError;
    return this.add({memory: new TargetFile(task.limit), target: name});
  }
  commitTarget(handle) {
    const entry = this.handles.get(handle);
    if (!entry || !entry.target) return kInvalidHandle;
    this.handles.delete(handle);
    if (entry.access) {
      try {
        entry.access.close();
      } catch (e) {
        return kWriteFault;
      }
      this.task.result = {name: entry.target, file: entry.file};
    } else {
      this.task.result = {name: entry.target, blob: entry.memory.blob(this.task.type)};
    }
    return 0;
  }
  discardTarget(handle) {
    this.close(handle);
  }
}

// The picture being shown, which the module gives row by row: its pixels
// as RGBA, in memory of the worker's (not the module's), handed to the
// page as they are.
class View {
  start(width, height) {
    this.width = width;
    this.height = height;
    this.pixels = new Uint8Array(width * height * 4);
  }
  row(y, at, heapU8) {
    const n = this.width * 4;
    this.pixels.set(heapU8.subarray(at, at + n), y * n);
  }
  // The pixels, which the view then holds no more.
  take() {
    const {pixels} = this;
    this.pixels = null;
    return pixels ? pixels.buffer : new ArrayBuffer(0);
  }
}

const files = new Files();
const shown = new View();
const ready = KvdModule({kvdFiles: files, kvdView: shown});
// The private files, once the page has said whether to use them: null
// where the targets are made in memory.
let privateFiles = null;

// Runs `work` with the module, with `file` as the source under its own
// name; what the module wrote, its failure, in a message to the page.
// A conversion gets `spares` private files to write (its target and a
// scratch file), which are removed after it, but for a target complete.
async function withModule(id, file, task, work, spares) {
  const module = await ready;
  const folder = await privateFiles;
  let last = 0;
  task.spares = [];
  const made = [];
  files.task = Object.assign(task, {
    name: file.name,
    file,
    progress(done, total) {
      const now = Date.now();
      if (now - last < 100) return;
      last = now;
      postMessage({type: 'progress', id, done, total});
    },
  });
  const name = module._malloc(module.lengthBytesUTF8(file.name) + 1);
  module.stringToUTF8(file.name, name, module.lengthBytesUTF8(file.name) + 1);
  try {
    try {
      for (let i = 0; folder && i < (spares || 0); ++i) {
        made.push(await folder.create());
        task.spares.push(made[made.length - 1]);
      }
    } catch (e) {
      // The module is told when it makes the file (storage full, for one).
      task.spareError = e && e.name === 'QuotaExceededError' ? kDiskFull : kAccessDenied;
    }
    const failed = work(module, name);
    if (failed) {
      return {
        type: 'failed',
        id,
        kind: module.UTF8ToString(module._kvd_kind()),
        message: module.UTF8ToString(module._kvd_message()),
        tooLarge: files.task.tooLarge || '',
      };
    }
    return null;
  } finally {
    module._free(name);
    for (const entry of files.handles.values()) {
      if (entry.access) entry.access.close();
    }
    files.handles.clear();
    files.task = null;
    const kept = !task.failed && task.result && task.result.file;
    for (const spare of made) {
      if (spare.name === kept) continue;
      try {
        spare.access.close();
      } catch (e) {
        // closed already
      }
      await folder.remove(spare.name);
    }
  }
}

async function convert(message) {
  const {id, file, toKvd, limit} = message;
  const task = {limit, bytes: message.bytes && new Uint8Array(message.bytes), type: toKvd ? 'application/octet-stream' : 'image/bmp', result: null};
  const failure = await withModule(id, file, task, (module, name) => {
    task.failed = module._kvd_convert(name, toKvd ? 1 : 0);
    return task.failed;
  }, 2);
  if (failure) return failure;
  const {result} = task;
  if (result.file) {
    // The target on disk: the page hands it to the user; it stays while
    // the page lives (its download may read it as long as it takes), and
    // the next page to start removes it (see PrivateFiles.open).
    const folder = await privateFiles;
    try {
      const made = await folder.file(result.file);
      return {type: 'converted', id, name: result.name, blob: made, file: result.file};
    } catch (e) {
      await folder.remove(result.file);
      throw e;
    }
  }
  return {type: 'converted', id, name: result.name, blob: result.blob};
}

async function view(message) {
  const {id, file, maxSide, maxPixels, limit, bmp} = message;
  let reply = null;
  const task = {limit, bytes: message.bytes && new Uint8Array(message.bytes)};
  const failure = await withModule(id, file, task, (module, name) => {
    const failed = (bmp ? module._kvd_view_bmp : module._kvd_view)(name, maxSide, maxPixels);
    const pixels = shown.take();
    if (failed) return 1;
    const width = module._kvd_view_width();
    const height = module._kvd_view_height();
    reply = {
      type: 'viewed',
      id,
      width: module._kvd_source_width(),
      height: module._kvd_source_height(),
      viewWidth: width,
      viewHeight: height,
      pixels,
    };
    return 0;
  });
  return failure || reply;
}

// The page's first message says whether to use the private file system;
// it is answered with what the targets get. Then one task at a time, in
// the order asked.
let queue = Promise.resolve();
onmessage = (event) => {
  const message = event.data;
  if (message.type === 'start') {
    privateFiles = PrivateFiles.open(message.inMemory);
    // Whether this worker reads the files it is given: the page's probe, a
    // Blob of one byte, read as every source is.
    let readsFiles = true;
    try {
      readsFiles = new FileReaderSync().readAsArrayBuffer(message.probe).byteLength === 1;
    } catch (e) {
      readsFiles = false;
    }
    privateFiles.then((folder) => postMessage({type: 'started', streamed: !!folder, readsFiles}));
    return;
  }
  queue = queue.then(async () => {
    let reply;
    try {
      reply = message.type === 'view' ? await view(message) : await convert(message);
    } catch (e) {
      reply = {type: 'failed', id: message.id, kind: 'Error', message: String(e && e.message || e)};
    }
    postMessage(reply, reply.pixels ? [reply.pixels] : []);
  });
};
