// The page's worker: it runs the converter's module (KvdModule, in front
// of this script) and gives it its files. A file to read is one the user
// chose (a File), read a piece at a time with FileReaderSync; a scratch
// file and a target kept in memory are pieces of memory of the worker's; a
// target the user chose with the browser's save dialog is written as the
// module writes it. Nothing else is read or written.
'use strict';

// System error codes the module knows (the Windows ones).
const kFileNotFound = 2;
const kAccessDenied = 5;
const kInvalidHandle = 6;
const kWriteFault = 29;
const kDiskFull = 112;

// The most of a file read from the browser at a time, and the least.
const kWindow = 16 << 20;
const kFirstWindow = 64 << 10;

// Memory files are pieces of this size, made as they are written.
const kPiece = 16 << 20;

// A file in memory: pieces at any offset, the bytes never written zero.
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
  blob(type) {
    const parts = [];
    for (let at = 0; at < this.size; at += kPiece) {
      const index = at / kPiece;
      const n = Math.min(kPiece, this.size - at);
      const piece = this.pieces[index] || new Uint8Array(kPiece);
      parts.push(n === kPiece ? piece : piece.subarray(0, n));
    }
    const blob = new Blob(parts, {type});
    this.pieces = [];
    return blob;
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
    const file = entry.source;
    const end = Math.min(file.size, offset + n);
    if (end <= offset) return 0;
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
    if (!entry || !entry.memory) return kInvalidHandle;
    if (!entry.memory.write(offset, heapU8.subarray(data, data + n))) {
      if (entry.target) this.task.tooLarge = true;
      return kDiskFull;
    }
    return 0;
  }
  scratch() {
    return this.add({memory: new MemoryFile(Infinity)});
  }
  close(handle) {
    this.handles.delete(handle);
    return 0;
  }
  createTarget(name) {
    const task = this.task;
    if (!task) return -kAccessDenied;
    return this.add({memory: new MemoryFile(task.limit), target: name});
  }
  commitTarget(handle) {
    const entry = this.handles.get(handle);
    if (!entry || !entry.target) return kInvalidHandle;
    this.handles.delete(handle);
    this.task.result = {name: entry.target, blob: entry.memory.blob(this.task.type)};
    return 0;
  }
  discardTarget(handle) {
    this.handles.delete(handle);
  }
}

const files = new Files();
const ready = KvdModule({kvdFiles: files});

// Runs `work` with the module, with `file` as the source under its own
// name; what the module wrote, its failure, in a message to the page.
async function withModule(id, file, task, work) {
  const module = await ready;
  let last = 0;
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
    const failed = work(module, name);
    if (failed) {
      return {
        type: 'failed',
        id,
        kind: module.UTF8ToString(module._kvd_kind()),
        message: module.UTF8ToString(module._kvd_message()),
        tooLarge: !!files.task.tooLarge,
      };
    }
    return null;
  } finally {
    module._free(name);
    files.handles.clear();
    files.task = null;
  }
}

async function convert(message) {
  const {id, file, toKvd, limit} = message;
  const task = {limit, type: toKvd ? 'application/octet-stream' : 'image/bmp', result: null};
  const failure = await withModule(id, file, task, (module, name) => module._kvd_convert(name, toKvd ? 1 : 0));
  if (failure) return failure;
  return {type: 'converted', id, name: task.result.name, blob: task.result.blob};
}

async function view(message) {
  const {id, file, maxSide, maxPixels} = message;
  let reply = null;
  const failure = await withModule(id, file, {}, (module, name) => {
    if (module._kvd_view(name, maxSide, maxPixels)) return 1;
    const width = module._kvd_view_width();
    const height = module._kvd_view_height();
    const at = module._kvd_view_pixels();
    const pixels = module.HEAPU8.slice(at, at + width * height * 4).buffer;
    module._kvd_view_free();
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

// One task at a time, in the order asked.
let queue = Promise.resolve();
onmessage = (event) => {
  const message = event.data;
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
