#!/usr/bin/python3
"""KVD.html in real browsers: Chromium, Firefox and WebKitGTK, each driven headless (WebKitGTK under Xvfb).

    web/test_page.py <engine> <KVD.html> <native KVD> <bmp suite folder> <screenshot folder>

<engine> is chromium (chromium-driver, through Selenium), firefox (firefox-esr through puppeteer-core over
WebDriver BiDi, web/firefox_driver.mjs) or webkit (WebKitWebDriver with MiniBrowser, through Selenium). The
page is given files through its file input, as a user would; what it saves is compared byte for byte with
what the native converter writes from the same files, its canvas with the picture the native converter
decodes, its messages with the native converter's. What it saves is the file the page hands to the browser
as a download, taken at the link it clicks; Chromium's downloads themselves arrive in a folder too, and
are compared with it. No request may leave the page. The tests run on the page opened from disk and
served from this machine (http://127.0.0.1); each engine says which way it makes its targets there
(streamed: written to the private file system as they are made; memory). Screenshots of the page at 1280
and 390 pixels wide go into the screenshot folder, named for the engine and the way the page was opened.
"""
import base64
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from page_server import page_server

ENGINE = sys.argv[1] if len(sys.argv) >= 6 else None
PAGE, NATIVE, SUITE, SHOTS = (os.path.abspath(a) for a in sys.argv[2:6]) if len(sys.argv) >= 6 else (None,) * 4
HERE = os.path.dirname(os.path.abspath(__file__))

# The worked example: 2 x 2, the top row red, the bottom row blue.
EXAMPLE = bytes.fromhex('02000000 02000000 FF000000'
                        '00000000 01000000 0000FF00'
                        '00000000 02000000 FFFFFFFF')
WAIT = 120


def records(*fields):
    return b''.join(struct.pack('<iiI', *r) for r in fields)


def write_files(folder, files):
    """Writes each {name: bytes} into the folder; their paths, in the same order."""
    paths = []
    for name, data in files.items():
        paths.append(os.path.join(folder, name))
        with open(paths[-1], 'wb') as f:
            f.write(data)
    return paths


def native(path, switch):
    """Runs the native converter; its failure message (the report's second line), or None."""
    # Without a display (WebKitGTK's Xvfb is one), where the converter reports on its standard error.
    env = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
    run = subprocess.run([NATIVE, path, switch], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                         timeout=WAIT, env=env)
    if run.returncode == 0:
        return None
    lines = [line.strip() for line in run.stderr.splitlines() if line.strip()]
    return lines[1] if len(lines) > 1 else run.stderr.strip()


def bmp_pixels(data):
    """The pixels of an uncompressed 24-bit bottom-up BMP (what the converter writes), as RGBA rows."""
    offset, = struct.unpack_from('<I', data, 10)
    width, height = struct.unpack_from('<ii', data, 18)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height):
        row = data[offset + (height - 1 - y) * stride:][:width * 3]
        rows.append(bytes(b for x in range(width) for b in (row[3 * x + 2], row[3 * x + 1], row[3 * x], 255)))
    return width, height, b''.join(rows)


def bmp_header(width, height, bits=24, compression=0, image_size=0, colours=0, data_offset=54):
    return struct.pack('<2sIHHI', b'BM', data_offset + image_size, 0, 0, data_offset) + struct.pack(
        '<IiiHHIIiiII', 40, width, height, 1, bits, compression, image_size, 0, 0, colours, 0)


def wait_until(test, what, timeout=WAIT, every=0.05):
    deadline = time.time() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(every)


# What the tests put into the page once it is open: each file it hands to the browser as a download is
# taken at the link it clicks (window.kvdTest.saved); where `keep` is false the download itself is
# stopped there (the engines whose downloads the driver does not receive).
HOOK = """
const keep = arguments[0];
window.kvdTest = {saved: []};
document.addEventListener('click', (event) => {
  const link = event.target;
  if (!(link instanceof HTMLAnchorElement) || !link.download) return;
  window.kvdTest.saved.push({name: link.download,
                             bytes: fetch(link.href).then((r) => r.arrayBuffer())});
  if (!keep) event.preventDefault();
}, true);
"""


class Selenium:
    """Chromium or WebKitGTK, through their WebDriver programs."""

    def __init__(self, engine, work):
        from selenium import webdriver
        self.engine = engine
        self.downloads = None
        if engine == 'chromium':
            self.downloads = os.path.join(work, 'downloads')
            os.mkdir(self.downloads)
            options = webdriver.ChromeOptions()
            options.binary_location = '/usr/bin/chromium'
            flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                     '--disable-background-networking', '--disable-component-update', '--disable-sync',
                     '--disable-dev-shm-usage', '--window-size=1280,900',
                     '--user-data-dir=' + os.path.join(work, 'profile')]
            if os.geteuid() == 0:
                flags.append('--no-sandbox')  # Chromium's sandbox refuses root
            for flag in flags:
                options.add_argument(flag)
            options.set_capability('goog:loggingPrefs', {'performance': 'ALL', 'browser': 'ALL'})
            from selenium.webdriver.chrome.service import Service
            self.driver = webdriver.Chrome(options=options, service=Service(executable_path='/usr/bin/chromedriver'))
            self.driver.execute_cdp_cmd('Network.enable', {})
            self.driver.execute_cdp_cmd('Browser.setDownloadBehavior', {
                'behavior': 'allow', 'downloadPath': self.downloads, 'eventsEnabled': True})
            self.driver.get_log('performance')  # what the browser did before the page: not the page's
            self.seen = []
        else:
            options = webdriver.WebKitGTKOptions()
            options.binary_location = minibrowser()
            options.add_argument('--automation')
            self.driver = webdriver.WebKitGTK(executable_path='/usr/bin/WebKitWebDriver', options=options)
            self.driver.set_window_size(1280, 900)

    def get(self, url):
        self.driver.get(url)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def give(self, paths):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.ID, 'chooser').send_keys('\n'.join(paths))

    def size(self, width, height):
        if self.engine == 'chromium':
            self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
                'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': width < 500})
        else:
            self.driver.set_window_size(width, height)

    def screenshot(self, path):
        if self.engine != 'chromium':
            time.sleep(1)  # WebKitGTK paints a moment after the page settles
        self.driver.save_screenshot(path)

    def requests(self):
        """Every address the page asked for, or None where the driver does not tell."""
        if self.engine != 'chromium':
            return None
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            if message['method'] in ('Network.requestWillBeSent', 'Network.webSocketCreated'):
                self.seen.append(message['params'].get('request', {}).get('url') or message['params'].get('url', ''))
        return self.seen

    def quit(self):
        self.driver.quit()


def minibrowser():
    triplet = subprocess.run(['gcc', '-dumpmachine'], capture_output=True, text=True).stdout.strip()
    for path in ('/usr/lib/%s/webkit2gtk-4.1/MiniBrowser' % triplet,
                 '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'):
        if os.path.exists(path):
            return path
    raise SystemExit('no MiniBrowser (webkit2gtk-driver)')


class Firefox:
    """Firefox through web/firefox_driver.mjs, one command a line."""

    def __init__(self, work):
        self.downloads = None
        self.process = subprocess.Popen(
            ['node', os.path.join(HERE, 'firefox_driver.mjs'), '/usr/bin/firefox-esr', os.path.join(work, 'profile'),
             os.path.join(work, 'downloads')], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, PUPPETEER_SKIP_DOWNLOAD='1'))

    def command(self, **command):
        self.process.stdin.write(json.dumps(command) + '\n')
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError('the Firefox driver ended')
        answer = json.loads(line)
        if 'error' in answer:
            raise RuntimeError(answer['error'])
        return answer.get('value')

    def get(self, url):
        self.command(op='get', url=url)

    def js(self, script, *args):
        return self.command(op='js', script=script, args=list(args))

    def give(self, paths):
        self.command(op='give', paths=paths)

    def size(self, width, height):
        self.command(op='size', width=width, height=height)

    def screenshot(self, path):
        self.command(op='screenshot', path=path)

    def requests(self):
        return self.command(op='requests')

    def quit(self):
        try:
            self.command(op='quit')
        except RuntimeError:
            pass
        self.process.wait(timeout=30)


# How each engine makes its targets, from disk and served; and what it runs of the tests that need one
# engine's own means (Chromium's storage quota and windows).
MODES = {
    'chromium': {'disk': 'memory', 'served': 'streamed'},
    'firefox': {'disk': 'streamed', 'served': 'streamed'},
    'webkit': {'disk': 'memory', 'served': 'memory'},
}


class PageTests:
    """The tests of the page, at the address `url()` gives, which makes its targets as MODE says."""
    WHERE = None  # 'disk' or 'served'

    @classmethod
    def url(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='kvd-web-')
        cls.browser = Firefox(cls.work) if ENGINE == 'firefox' else Selenium(ENGINE, cls.work)
        cls.MODE = MODES[ENGINE][cls.WHERE]
        cls.open(cls.url())

    @classmethod
    def open(cls, url):
        cls.browser.get(url)
        cls.browser.js(HOOK, cls.browser.downloads is not None)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.work, ignore_errors=True)

    # ----------------------------------------------------------------- helpers
    def js(self, script, *args):
        return self.browser.js(script, *args)

    def rows(self):
        return self.js("return document.querySelectorAll('#files li').length")

    def give(self, paths):
        """Gives the page files through its file input; their rows' numbers."""
        before = self.rows()
        self.browser.give(paths)
        wait_until(lambda: self.rows() == before + len(paths), 'the files in the list')
        return list(range(before, before + len(paths)))

    def status(self, row):
        return self.js("return document.querySelectorAll('#files li')[arguments[0]].querySelector('.status')"
                       ".textContent", row)

    def row_class(self, row):
        return self.js("const li = document.querySelectorAll('#files li')[arguments[0]];"
                       "return [li.className, li.querySelector('.status').className]", row)

    def buttons(self, row):
        return self.js("return Array.from(document.querySelectorAll('#files li')[arguments[0]]"
                       ".querySelectorAll('button'), (b) => b.textContent)", row)

    def press(self, row, text):
        self.js("""const b = Array.from(document.querySelectorAll('#files li')[arguments[0]].querySelectorAll('button'))
                     .find((b) => b.textContent.startsWith(arguments[1]));
                   b.click();""", row, text)

    def caption(self):
        return self.js("return document.getElementById('caption').textContent")

    def taken(self):
        """The files the page handed to the browser since the last call: [(name, bytes)]."""
        got = self.js("""
            const saved = window.kvdTest.saved.splice(0);
            const out = [];
            for (const {name, bytes} of saved) {
              const b = new Uint8Array(await bytes);
              let s = '';
              for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
              out.push([name, btoa(s)]);
            }
            return out;""")
        return [(name, base64.b64decode(data)) for name, data in got]

    def save(self, row):
        """Presses the row's save button; its status when done, and the file saved (or None)."""
        self.taken()
        self.press(row, 'Save as')
        wait_until(lambda: self.status(row) and not self.status(row).startswith('Converting'), 'the conversion')
        status = self.status(row)
        if not status.startswith('Download started: '):
            self.assertEqual(self.taken(), [])
            return status, None
        name = status[len('Download started: '):status.rindex(' (')]
        taken, = self.taken()
        self.assertEqual(taken[0], name)
        return status, taken

    def downloaded(self, name):
        """The download of that name that arrived in the browser's folder (Chromium's)."""
        path = os.path.join(self.browser.downloads, name)
        wait_until(lambda: os.path.exists(path) and not any(
            n.endswith('.crdownload') for n in os.listdir(self.browser.downloads)), 'the download of ' + name)
        with open(path, 'rb') as f:
            return f.read()

    def canvas(self):
        """The canvas's size and RGBA pixels."""
        data = self.js("""
            const c = document.getElementById('canvas');
            const p = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < p.length; i += 0x8000) s += String.fromCharCode.apply(null, p.subarray(i, i + 0x8000));
            return [c.width, c.height, btoa(s)];""")
        return data[0], data[1], base64.b64decode(data[2])

    def wait_shown(self, name):
        wait_until(lambda: self.caption().startswith(name + ','), name + ' shown')

    def mode(self):
        """What the page says its targets get: 'streamed' (on disk) or 'memory'."""
        return wait_until(lambda: self.js("return document.getElementById('memory-note').dataset.mode"),
                          'the page to start')

    def private_files(self):
        """The names in the page's private file system (none where the browser gives it none)."""
        return self.js("""
            try {
              const names = [];
              for await (const name of (await navigator.storage.getDirectory()).keys()) names.push(name);
              return names;
            } catch (e) {
              return [];
            }""")

    def folder(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def shot(self, name):
        for width, height in ((1280, 900), (390, 844)):
            self.browser.size(width, height)
            self.js('window.dispatchEvent(new Event("resize"))')
            self.browser.screenshot(os.path.join(SHOTS, '%s-%s-%s-%d.png' % (ENGINE, self.WHERE, name, width)))
        self.browser.size(1280, 900)

    # ------------------------------------------------------------------- tests
    def test_0_targets_made_as_the_page_says(self):
        self.assertEqual(self.mode(), self.MODE)
        note = self.js("return document.getElementById('memory-note').textContent")
        self.assertIn('no size limit' if self.MODE == 'streamed' else 'up to 1 GiB a file', note)

    def test_1_worked_example_shown_and_saved_as_bmp(self):
        folder = self.folder('example')
        path = os.path.join(folder, 'face.kvd')
        with open(path, 'wb') as f:
            f.write(EXAMPLE)
        row, = self.give([path])
        self.wait_shown('face.kvd')
        self.assertIn('2 × 2 pixels', self.caption())
        self.assertIn('shown at', self.caption())
        status, saved = self.save(row)
        self.assertIsNotNone(saved, status)
        self.assertEqual(saved[0], 'face.bmp')
        self.assertIsNone(native(path, '/rb'))
        with open(os.path.join(folder, 'face.bmp'), 'rb') as f:
            expected = f.read()
        self.assertEqual(saved[1], expected)
        self.assertEqual(status, 'Download started: face.bmp (%d bytes).' % len(expected))
        if self.browser.downloads:
            self.assertEqual(self.downloaded('face.bmp'), expected)
        width, height, pixels = self.canvas()
        self.assertEqual((width, height, pixels), bmp_pixels(expected))
        self.assertEqual(bytes(pixels[:4]), b'\xff\x00\x00\xff')  # red, top left
        # Actual size is what the zoom offers a picture drawn whole, and it says so once pressed.
        self.assertEqual(self.js("return document.getElementById('zoom').textContent"), 'Actual size (100 %)')
        self.js("document.getElementById('zoom').click()")
        self.assertIn('shown at 100 %', self.caption())
        self.js("document.getElementById('zoom').click()")

    def test_2_bmp_suite_both_ways(self):
        """Every BMP of the suite to KVD and back, as the native converter does, failures alike."""
        folder = self.folder('suite')
        sources = []
        for group in ('good', 'bad'):
            for name in sorted(os.listdir(os.path.join(SUITE, group))):
                if name.endswith('.bmp'):
                    shutil.copy(os.path.join(SUITE, group, name), os.path.join(folder, name))
                    sources.append(os.path.join(folder, name))
        rows = self.give(sources)
        kvds = []
        for path, row in zip(sources, rows):
            expected_failure = native(path, '/br')
            with self.subTest(file=os.path.basename(path)):
                if expected_failure is None:
                    status, saved = self.save(row)
                    self.assertIsNotNone(saved, status)
                    self.assertEqual(saved[0], os.path.basename(path)[:-4] + '.kvd')
                    with open(path[:-4] + '.kvd', 'rb') as f:
                        self.assertEqual(saved[1], f.read())
                    kvds.append(path[:-4] + '.kvd')
                elif 'Save as KVD' in self.buttons(row):
                    status, saved = self.save(row)
                    self.assertIsNone(saved)
                    self.assertEqual(status, expected_failure)
                    # The file's own fault: nothing is offered that would meet it again.
                    self.assertEqual(self.buttons(row), [])
                else:  # the first of them, shown at once, failed so already
                    self.assertEqual(self.status(row), expected_failure)
        self.assertGreater(len(kvds), 20)
        # The KVD files back to BMP, and shown: the canvas against the BMP.
        back = self.folder('suite-back')
        copies = []
        for path in kvds:
            copies.append(os.path.join(back, os.path.basename(path)))
            shutil.copy(path, copies[-1])
        rows = self.give(copies)
        for path, row in zip(copies, rows):
            with self.subTest(file=os.path.basename(path)):
                status, saved = self.save(row)
                self.assertIsNone(native(path, '/rb'))
                with open(path[:-4] + '.bmp', 'rb') as f:
                    expected = f.read()
                self.assertIsNotNone(saved, status)
                self.assertEqual(saved[1], expected)
                self.press(row, 'Show')
                self.wait_shown(os.path.basename(path))
                self.assertEqual(self.canvas(), bmp_pixels(expected))
        self.shot('suite')

    def test_2b_bmp_shown_through_the_bmp_reader(self):
        """A BMP is shown as soon as it is given, its pixels the converter's; a large one scaled down."""
        folder = self.folder('bmp-shown')
        paths = [os.path.join(folder, n) for n in ('pal8rle.bmp', 'rgb16.bmp')]
        for path in paths:
            shutil.copy(os.path.join(SUITE, 'good', os.path.basename(path)), path)
        rows = self.give(paths[:1])
        self.wait_shown('pal8rle.bmp')
        self.assertIn('shown', self.row_class(rows[0])[0])
        self.assertIsNone(native(paths[0], '/br'))
        back = os.path.join(self.folder('bmp-shown-back'), 'pal8rle.kvd')
        shutil.move(paths[0][:-4] + '.kvd', back)
        self.assertIsNone(native(back, '/rb'))  # the same pixels, as a 24-bit BMP
        with open(back[:-4] + '.bmp', 'rb') as f:
            expected = bmp_pixels(f.read())
        self.assertEqual(self.canvas(), expected)
        # Another file shown: the first row no longer says it is.
        row, = self.give(paths[1:])
        self.wait_shown('rgb16.bmp')
        self.assertNotIn('shown', self.row_class(rows[0])[0])
        self.assertIn('shown', self.row_class(row)[0])
        # 20000 x 2, left half green, right half white, as an 8-bit run-length BMP: drawn at 16384 wide.
        width = 20000
        rle = b''.join((bytes([250, 1]) * 40 + bytes([250, 2]) * 40 + bytes([0, 0])) for _ in range(2)) + bytes(
            [0, 1])
        palette = bytes([0, 0, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0]) + bytes(4 * 253)
        data = bmp_header(width, 2, 8, 1, len(rle), 256, 54 + 1024) + palette + rle
        wide = os.path.join(folder, 'wide.bmp')
        with open(wide, 'wb') as f:
            f.write(data)
        row, = self.give([wide])
        self.wait_shown('wide.bmp')
        self.assertIn('20000 × 2 pixels', self.caption())
        w, h, pixels = self.canvas()
        self.assertLessEqual(w, 16384)
        self.assertEqual(bytes(pixels[:4]), b'\x00\xff\x00\xff')
        self.assertEqual(bytes(pixels[-4:]), b'\xff\xff\xff\xff')
        self.assertTrue(self.js("return document.getElementById('zoom').textContent").startswith('Drawn size ('))

    def test_3_damaged_and_cut_files_then_the_next_converts(self):
        folder = self.folder('damaged')
        cases = {
            'zero.kvd': records((0, 2, 0xFF), (0, 2, 0xFFFFFFFF)),
            'cut.kvd': EXAMPLE[:30],
            'empty.kvd': b'',
            'good.kvd': EXAMPLE,
        }
        paths = write_files(folder, cases)
        rows = self.give(paths[1:])  # cut.kvd first: it is shown at once, and fails
        wait_until(lambda: self.status(rows[0]) == 'Read beyond end of file.', 'cut.kvd to fail')
        self.assertIn('failed', self.row_class(rows[0])[1])
        self.assertEqual(self.buttons(rows[0]), [])
        # What is shown is still the picture before, and says so.
        self.assertFalse(self.caption().startswith('cut.kvd'))
        self.assertNotIn('shown', self.row_class(rows[0])[0])
        rows = self.give(paths[:1]) + rows
        wait_until(lambda: self.status(rows[0]) == 'KVD image size 0 x 2 is not supported.', 'zero.kvd to fail')
        for path, row in zip(paths, rows):
            expected = native(path, '/rb')
            with self.subTest(file=os.path.basename(path)):
                if expected is None:
                    status, saved = self.save(row)
                    self.assertIsNotNone(saved, status)
                    with open(path[:-4] + '.bmp', 'rb') as f:
                        self.assertEqual(saved[1], f.read())
                elif self.buttons(row):
                    status, saved = self.save(row)
                    self.assertIsNone(saved)
                    self.assertEqual(status, expected)
                else:
                    self.assertEqual(self.status(row), expected)
        self.press(rows[3], 'Show')
        self.wait_shown('good.kvd')

    def test_3b_one_wording_for_a_file_that_is_no_picture(self):
        """A file named .kvd that is none fails once, in one message, and offers nothing more."""
        path = os.path.join(self.folder('text'), 'notes.kvd')
        with open(path, 'wb') as f:
            f.write(b'hello, this is just text and no picture at all\n')
        row, = self.give([path])
        wait_until(lambda: self.buttons(row) == [], 'notes.kvd to fail')
        status = self.status(row)
        self.assertTrue(status.endswith('is not supported.'), status)
        self.assertIn('failed', self.row_class(row)[1])

    def test_4_picture_too_large_to_draw_is_shown_scaled(self):
        folder = self.folder('large')
        path = os.path.join(folder, 'wide.kvd')
        # 40000 x 3: left half red, right half blue, each row alike.
        with open(path, 'wb') as f:
            f.write(records((40000, 3, 0xFF), (20000, 0, 0xFF0000), (0, 1, 0xFF), (20000, 1, 0xFF0000),
                            (0, 2, 0xFF), (20000, 2, 0xFF0000), (0, 3, 0xFFFFFFFF)))
        self.give([path])
        self.wait_shown('wide.kvd')
        self.assertIn('40000 × 3 pixels', self.caption())
        width, height, pixels = self.canvas()
        self.assertLessEqual(width, 16384)
        self.assertEqual(height, 1)
        self.assertEqual(bytes(pixels[:4]), b'\xff\x00\x00\xff')
        self.assertEqual(bytes(pixels[-4:]), b'\x00\x00\xff\xff')
        # No "actual size" for a picture drawn scaled: the zoom says what it shows.
        zoom = self.js("return document.getElementById('zoom').textContent")
        self.assertTrue(zoom.startswith('Drawn size ('), zoom)
        self.assertIn('%d × 1' % width, zoom)

    def test_4a_huge_header(self):
        """24 bytes that say 37000 x 37000: shown scaled at once; in memory its BMP is refused, not made."""
        path = os.path.join(self.folder('huge'), 'huge.kvd')
        with open(path, 'wb') as f:
            f.write(records((37000, 37000, 0x3366CC), (0, 37000, 0xFFFFFFFF)))
        row, = self.give([path])
        self.wait_shown('huge.kvd')
        self.assertIn('37000 × 37000 pixels', self.caption())
        w, h, pixels = self.canvas()
        self.assertEqual(w, h)
        self.assertEqual(bytes(pixels[:4]), b'\xcc\x66\x33\xff')
        if self.MODE == 'memory':
            status, saved = self.save(row)
            self.assertIsNone(saved)
            self.assertTrue(status.endswith('(the converted file is larger than the 1 GiB this page holds in memory)'),
                            status)
            self.assertIn('Save as BMP', self.buttons(row))  # not the file's fault

    def test_4c_run_length_bmp_within_the_memory_bound(self):
        """A small run-length BMP whose pixels take more than the page's 1 GiB: refused in memory, not a crash."""
        if self.MODE != 'memory':
            self.skipTest('the scratch file is on disk here')
        path = os.path.join(self.folder('rle'), 'vast.bmp')
        side = 20000  # 400 million pixels, 1.2 GB and more as the converter holds them
        rle = (bytes([255, 1]) * 78 + bytes([110, 1]) + bytes([0, 0])) * side + bytes([0, 1])
        palette = bytes([0, 0, 255, 0, 0, 255, 0, 0]) + bytes(4 * 254)
        with open(path, 'wb') as f:
            f.write(bmp_header(side, side, 8, 1, len(rle), 256, 54 + 1024) + palette + rle)
        row, = self.give([path])
        wait_until(lambda: self.status(row) and self.status(row) != 'Decoding…', 'vast.bmp shown or refused')
        status, saved = self.save(row)
        self.assertIsNone(saved)
        self.assertTrue(status.endswith('(the picture takes more than the 1 GiB this page holds in memory)'), status)
        # The page goes on.
        path = os.path.join(self.folder('rle'), 'face.kvd')
        with open(path, 'wb') as f:
            f.write(EXAMPLE)
        row, = self.give([path])
        self.wait_shown('face.kvd')

    def test_4b_pictures_of_several_pieces_both_ways(self):
        """Files read and written in many pieces, forwards and backwards: bottom-up and top-down BMPs."""
        folder = self.folder('pieces')
        random.seed(5)
        width, height = 1501, 1003
        stride = (width * 3 + 3) & ~3
        paths = []
        for name, rows_height in (('bottom-up.bmp', height), ('top-down.bmp', -height)):
            header = bmp_header(width, rows_height, image_size=stride * height)
            # Noise in the left part of each row, one colour in the rest.
            rows = (random.randbytes(width * 3 // 2) + bytes(width * 3 - width * 3 // 2 + stride - width * 3)
                    for _ in range(height))
            paths.append(os.path.join(folder, name))
            with open(paths[-1], 'wb') as f:
                f.write(header + b''.join(rows))
        for path, row in zip(paths, self.give(paths)):
            with self.subTest(file=os.path.basename(path)):
                status, saved = self.save(row)
                self.assertIsNone(native(path, '/br'))
                with open(path[:-4] + '.kvd', 'rb') as f:
                    self.assertEqual(saved, (os.path.basename(path)[:-4] + '.kvd', f.read()), status)
        back = self.folder('pieces-back')
        kvds = [os.path.join(back, os.path.basename(p)[:-4] + '.kvd') for p in paths]
        for path, kvd in zip(paths, kvds):
            shutil.copy(path[:-4] + '.kvd', kvd)
        for kvd, row in zip(kvds, self.give(kvds)):
            with self.subTest(file=os.path.basename(kvd)):
                status, saved = self.save(row)
                self.assertIsNone(native(kvd, '/rb'))
                with open(kvd[:-4] + '.bmp', 'rb') as f:
                    self.assertEqual(saved, (os.path.basename(kvd)[:-4] + '.bmp', f.read()), status)

    def test_4d_converted_file_of_many_pieces(self):
        """A BMP of some 10 MB made from a small KVD file: the target spans several of the pieces it is made
        in (in memory) and is written from its end after its headers; byte for byte the converter's."""
        folder = self.folder('many-pieces')
        width, height = 2001, 1700
        stride = (width * 3 + 3) & ~3
        bands = [bytes([b, 255 - b, (7 * b) % 256]) * width + bytes(stride - width * 3) for b in range(0, 256, 16)]
        path = os.path.join(folder, 'bands.bmp')
        with open(path, 'wb') as f:
            f.write(bmp_header(width, height, image_size=stride * height) +
                    b''.join(bands[y * len(bands) // height] for y in range(height)))
        self.assertIsNone(native(path, '/br'))
        kvd = os.path.join(self.folder('many-pieces-kvd'), 'bands.kvd')
        shutil.copy(path[:-4] + '.kvd', kvd)
        row, = self.give([kvd])
        status, saved = self.save(row)
        self.assertIsNone(native(kvd, '/rb'))
        with open(kvd[:-4] + '.bmp', 'rb') as f:
            self.assertEqual(saved, ('bands.bmp', f.read()), status)

    def test_5_keyboard_and_labels(self):
        """The controls are reached with the keyboard and named for screen readers."""
        unnamed = self.js("return Array.from(document.querySelectorAll('button'))"
                          ".filter((b) => !(b.getAttribute('aria-label') || b.textContent)).length")
        self.assertEqual(unnamed, 0)
        self.assertTrue(self.js("return document.getElementById('canvas').getAttribute('aria-label')"))
        self.assertEqual(self.js("return document.getElementById('zoom').tagName"), 'BUTTON')
        self.assertEqual(self.js("return document.getElementById('stage').tabIndex"), 0)

    def test_6_no_request_left_the_page(self):
        seen = self.browser.requests()
        if seen is None:
            # WebKitGTK's driver tells none: what the page's own timing records, and (served) what the server
            # was asked for.
            seen = self.js("return performance.getEntriesByType('resource').map((e) => e.name)")
            if self.WHERE == 'served':
                self.assertEqual(set(self.server.asked), {'/' + os.path.basename(PAGE)})
        else:
            self.assertTrue(seen, 'the driver saw no request at all')
        own = self.url().split('?')[0]
        outside = [url for url in seen if not url.startswith(('file:', 'blob:', 'data:')) and url.split('?')[0] != own]
        self.assertEqual(outside, [])


class DiskPage(PageTests, unittest.TestCase):
    """The page opened from disk."""
    WHERE = 'disk'

    @classmethod
    def url(cls):
        return 'file://' + PAGE


class ServedPage(PageTests, unittest.TestCase):
    """The page served from this machine."""
    WHERE = 'served'

    @classmethod
    def setUpClass(cls):
        cls.server = page_server(PAGE)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.server.shutdown()
        cls.server.server_close()

    @classmethod
    def url(cls):
        return 'http://127.0.0.1:%d/%s' % (cls.server.server_port, os.path.basename(PAGE))

    def test_7_converted_files_kept_while_the_page_is_open(self):
        """A converted file on disk stays while the page is open (a download may still read it) and goes
        when the page is opened again."""
        if self.MODE != 'streamed':
            self.skipTest('no private file system here')
        path = os.path.join(self.folder('kept'), 'face.kvd')
        with open(path, 'wb') as f:
            f.write(EXAMPLE)
        row, = self.give([path])
        status, saved = self.save(row)
        self.assertIsNotNone(saved, status)
        time.sleep(1)
        self.assertTrue(self.private_files())
        self.open(self.url())
        self.assertEqual(self.mode(), 'streamed')
        wait_until(lambda: not self.private_files(), 'the last page\'s files to go', timeout=30, every=0.2)

    def test_8_a_failed_conversion_leaves_no_private_file(self):
        """A conversion that fails, before its target or with megabytes of it written, leaves no file behind."""
        if ENGINE != 'chromium':
            self.skipTest('the storage quota is set through Chromium\'s own protocol')
        folder = self.folder('private')
        # 1000 x 1000, a colour a row: a 3 MB BMP, of which the cut file gives half.
        rows = records((1000, 1000, 0xFF), *((0, y, y * 0x010203) for y in range(1, 1000)), (0, 1000, 0xFFFFFFFF))
        random.seed(7)
        side = 600  # noise: a 1 MB BMP, a 4 MB KVD file
        noise = bmp_header(side, side, image_size=side * side * 3) + random.randbytes(side * side * 3)
        cases = {'rows.kvd': rows, 'cut.kvd': EXAMPLE[:30], 'half.kvd': rows[:len(rows) // 2], 'bad.bmp': b'BM' + bytes(60),
                 'noise.bmp': noise}
        paths = write_files(folder, cases)
        items = self.give(paths)
        for path, item in zip(paths[1:4], items[1:4]):
            with self.subTest(file=os.path.basename(path)):
                before = set(self.private_files())
                status, saved = self.save(item)
                self.assertIsNone(saved)
                self.assertEqual(status, native(path, '/rb' if path.endswith('.kvd') else '/br'))
                self.assertLessEqual(set(self.private_files()), before)
        # Storage that takes 1 MiB more, or none at all: the converter's message for a target it cannot write
        # or cannot create, nothing left; then the file converts.
        origin = self.url()[:self.url().index('/', len('http://'))]
        driver = self.browser.driver
        for path, item, switch, room, message in (
                (paths[0], items[0], '/rb', 1 << 20, 'Stream write error.'),
                (paths[4], items[4], '/br', 1 << 20, 'Disk full.'),
                (paths[0], items[0], '/rb', None, 'Cannot create file "rows.bmp". There is not enough space on the disk.'),
                (paths[4], items[4], '/br', None, 'I/O error 112.')):
            with self.subTest(file=os.path.basename(path), room=room):
                before = set(self.private_files())
                used = self.js('return navigator.storage.estimate().then((e) => e.usage)')
                driver.execute_cdp_cmd('Storage.overrideQuotaForOrigin',
                                       {'origin': origin, 'quotaSize': 1 if room is None else used + room})
                try:
                    status, saved = self.save(item)
                finally:
                    driver.execute_cdp_cmd('Storage.overrideQuotaForOrigin', {'origin': origin})
                self.assertIsNone(saved)
                self.assertEqual(status, message)
                self.assertLessEqual(set(self.private_files()), before)
                self.assertEqual(self.buttons(item)[-1], 'Save as BMP' if switch == '/rb' else 'Save as KVD')
                status, saved = self.save(item)
                self.assertIsNone(native(path, switch))
                target = path[:-4] + ('.bmp' if switch == '/rb' else '.kvd')
                with open(target, 'rb') as f:
                    self.assertEqual(saved, (os.path.basename(target), f.read()), status)

    def test_9_a_page_starting_removes_what_closed_pages_left(self):
        """Files of a page that ended before it removed them go when the next page starts; a live page's stay."""
        if ENGINE != 'chromium':
            self.skipTest('a second window through Selenium')
        own = set(self.private_files())  # this page's converted files, kept while it is open
        self.js("""
            const root = await navigator.storage.getDirectory();
            for (const name of ['kvd-page-0123456789abcdef-1', 'kvd-page-live-1', 'other.txt'])
              await (await root.getFileHandle(name, {create: true})).createWritable().then((w) => w.close());
            // This window stands for a live page: it holds the lock of its files.
            await new Promise((held) => navigator.locks.request('kvd-page-live', () => {
              held();
              return new Promise((release) => { window.releaseLive = release; });
            }));""")
        driver = self.browser.driver
        first = driver.current_window_handle
        driver.switch_to.new_window('tab')
        try:
            driver.get(self.url())
            self.assertEqual(self.mode(), 'streamed')
            left = set(self.private_files())
            self.assertLessEqual({'kvd-page-live-1', 'other.txt'}, left)
            self.assertLessEqual(left, own | {'kvd-page-live-1', 'other.txt'})
        finally:
            driver.close()
            driver.switch_to.window(first)
        self.js("""
            window.releaseLive();
            const root = await navigator.storage.getDirectory();
            for (const name of ['kvd-page-live-1', 'other.txt']) await root.removeEntry(name);""")

    def test_9b_targets_in_memory_when_the_address_asks(self):
        """KVD.html?memory makes its targets in memory, and still removes what closed pages left."""
        if self.MODE == 'streamed':
            self.js("""const root = await navigator.storage.getDirectory();
                       await root.getFileHandle('kvd-page-fedcba9876543210-1', {create: true});""")
        self.open(self.url() + '?memory')
        self.assertEqual(self.mode(), 'memory')
        before = set(self.private_files())
        self.assertNotIn('kvd-page-fedcba9876543210-1', before)
        path = os.path.join(self.folder('asked'), 'face.kvd')
        with open(path, 'wb') as f:
            f.write(EXAMPLE)
        row, = self.give([path])
        status, saved = self.save(row)
        self.assertIsNone(native(path, '/rb'))
        with open(path[:-4] + '.bmp', 'rb') as f:
            self.assertEqual(saved, ('face.bmp', f.read()), status)
        self.assertLessEqual(set(self.private_files()), before)
        self.shot('face')


class InstallablePage(unittest.TestCase):
    """KVD-app/ served from this machine (a secure context, as https is): its manifest with the .kvd file
    handler and icons, its service worker, and the page with the server gone: still there, still converting."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='kvd-web-app-')
        cls.server = page_server(os.path.join(os.path.dirname(PAGE), 'KVD-app'))
        cls.url = 'http://127.0.0.1:%d/' % cls.server.server_port
        cls.browser = Firefox(cls.work) if ENGINE == 'firefox' else Selenium(ENGINE, cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_installable_and_offline(self):
        with open(PAGE, encoding='utf-8') as f:
            self.assertFalse('<link rel="manifest"' in f.read())  # the single page stays self-contained
        self.browser.get(self.url)
        # The manifest and icons as a browser reads them: JSON, and PNG files of the sizes it says.
        with urllib.request.urlopen(self.url + 'manifest.webmanifest') as answer:
            manifest = json.load(answer)
        self.assertEqual(manifest['start_url'], './')
        handler, = manifest['file_handlers']
        self.assertIn('.kvd', handler['accept']['image/x-kvd'])
        self.assertTrue(manifest['icons'])
        for icon in manifest['icons']:
            with urllib.request.urlopen(self.url + icon['src']) as answer:
                png = answer.read()
            self.assertEqual(png[:8], b'\x89PNG\r\n\x1a\n')
            self.assertEqual(icon['sizes'], '%dx%d' % struct.unpack('>II', png[16:24]))
        if ENGINE == 'chromium':
            parsed = self.browser.driver.execute_cdp_cmd('Page.getAppManifest', {})
            self.assertEqual(parsed['errors'], [])
            self.assertTrue(parsed['url'].endswith('/manifest.webmanifest'))
        workers = self.browser.js("return 'serviceWorker' in navigator")
        if not workers:
            self.skipTest('no service workers in this browser here')
        wait_until(lambda: self.browser.js('return !!navigator.serviceWorker.controller'), 'the service worker',
                   timeout=30, every=0.2)
        # The network cut: the server is gone; the page comes from the service worker and converts.
        self.server.shutdown()
        self.server.server_close()
        self.browser.get(self.url)
        self.browser.js(HOOK, False)
        self.assertEqual(self.browser.js("return document.querySelector('h1').textContent"), 'KVD pictures')
        path = os.path.join(self.work, 'face.kvd')
        with open(path, 'wb') as f:
            f.write(EXAMPLE)
        self.browser.give([path])
        wait_until(lambda: self.browser.js("return document.querySelectorAll('#files li').length") == 1, 'the file')
        self.browser.js("document.querySelector('#files li button:last-of-type').click()")
        wait_until(lambda: self.browser.js("return document.querySelector('#files .status').textContent")
                   .startswith('Download started'), 'the conversion')
        got = self.browser.js("""
            const b = new Uint8Array(await window.kvdTest.saved[0].bytes);
            return btoa(String.fromCharCode.apply(null, b));""")
        self.assertIsNone(native(path, '/rb'))
        with open(path[:-4] + '.bmp', 'rb') as f:
            self.assertEqual(base64.b64decode(got), f.read())


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)  # then, if given, the tests to run
