#!/usr/bin/python3
"""KVD.html in a real browser: headless Chromium driven by its driver.

    web/test_page.py <KVD.html> <native KVD> <bmp suite folder> <screenshot.png>

The page is given files through its file input, as a user would; what it
saves (its downloads) is compared byte for byte with what the native
converter writes from the same files, its canvas with the picture the
native converter decodes, its messages with the native converter's. No
request may leave the page. The tests run on the page opened from disk,
where Chromium gives it no private file system and it makes its targets
in memory, and on the page served from this machine (http://127.0.0.1),
where it writes them to disk as they are made (streamed).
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

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from page_server import page_server

PAGE, NATIVE, SUITE, SCREENSHOT = (os.path.abspath(a) for a in sys.argv[1:5]) if len(sys.argv) >= 5 else (None,) * 4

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
    run = subprocess.run([NATIVE, path, switch], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                         timeout=WAIT)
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


class PageTests:
    """The tests of the page, on the page at the address `url()` gives, which makes its targets as MODE says."""
    MODE = None

    @classmethod
    def url(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='kvd-web-')
        cls.downloads = os.path.join(cls.work, 'downloads')
        os.mkdir(cls.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = '/usr/bin/chromium'
        for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                     '--disable-background-networking', '--disable-component-update', '--disable-sync',
                     '--disable-dev-shm-usage', '--window-size=1200,1000',
                     '--user-data-dir=' + os.path.join(cls.work, 'profile')):
            options.add_argument(flag)
        options.set_capability('goog:loggingPrefs', {'performance': 'ALL', 'browser': 'ALL'})
        service = webdriver.ChromeService(executable_path='/usr/bin/chromedriver') if hasattr(
            webdriver, 'ChromeService') else None
        cls.driver = webdriver.Chrome(options=options, service=service) if service else webdriver.Chrome(
            options=options)
        cls.driver.execute_cdp_cmd('Network.enable', {})
        cls.driver.execute_cdp_cmd('Browser.setDownloadBehavior', {
            'behavior': 'allow', 'downloadPath': cls.downloads, 'eventsEnabled': True})
        cls.driver.get_log('performance')  # what the browser did before the page: not the page's
        cls.requests = []
        cls.driver.get(cls.url())

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.work, ignore_errors=True)

    # ----------------------------------------------------------------- helpers
    def collect_requests(self):
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            if message['method'] in ('Network.requestWillBeSent', 'Network.webSocketCreated'):
                url = message['params'].get('request', {}).get('url') or message['params'].get('url', '')
                self.requests.append(url)

    def give(self, paths):
        """Gives the page files through its file input; their list entries."""
        before = len(self.driver.find_elements(By.CSS_SELECTOR, '#files li'))
        self.driver.find_element(By.ID, 'chooser').send_keys('\n'.join(paths))
        WebDriverWait(self.driver, WAIT).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, '#files li')) == before + len(paths))
        return self.driver.find_elements(By.CSS_SELECTOR, '#files li')[before:]

    def status(self, item):
        return item.find_element(By.CSS_SELECTOR, '.status').text

    def save(self, item):
        """Presses the entry's save button; its status when done, and the file saved (or None)."""
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))
        button = item.find_element(By.XPATH, ".//button[starts-with(text(), 'Save as')]")
        button.click()
        WebDriverWait(self.driver, WAIT).until(
            lambda d: self.status(item) and not self.status(item).startswith('Converting'))
        status = self.status(item)
        if not status.startswith('Saved as '):
            return status, None
        name = status[len('Saved as '):status.rindex(' (')]
        path = os.path.join(self.downloads, name)
        deadline = time.time() + WAIT
        while not os.path.exists(path) or any(n.endswith('.crdownload') for n in os.listdir(self.downloads)):
            self.assertLess(time.time(), deadline, 'no download of ' + name)
            time.sleep(0.05)
        with open(path, 'rb') as f:
            return status, (name, f.read())

    def canvas(self):
        """The canvas's size and RGBA pixels."""
        data = self.driver.execute_script("""
            const c = document.getElementById('canvas');
            const p = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < p.length; i += 0x8000) s += String.fromCharCode.apply(null, p.subarray(i, i + 0x8000));
            return [c.width, c.height, btoa(s)];""")
        return data[0], data[1], base64.b64decode(data[2])

    def wait_shown(self, name):
        WebDriverWait(self.driver, WAIT).until(
            lambda d: d.find_element(By.ID, 'caption').text.startswith(name + ','))

    def mode(self):
        """What the page says its targets get: 'streamed' (on disk) or 'memory'."""
        WebDriverWait(self.driver, WAIT).until(
            lambda d: d.find_element(By.ID, 'memory-note').get_attribute('data-mode'))
        return self.driver.find_element(By.ID, 'memory-note').get_attribute('data-mode')

    def private_files(self):
        """The names in the page's private file system (none where the browser gives it none)."""
        return self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            (async () => {
              const names = [];
              for await (const name of (await navigator.storage.getDirectory()).keys()) names.push(name);
              return names;
            })().then(done, () => done([]));""")

    def folder(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    # ------------------------------------------------------------------- tests
    def test_0_targets_made_as_the_page_says(self):
        self.assertEqual(self.mode(), self.MODE)
        note = self.driver.find_element(By.ID, 'memory-note').text
        self.assertIn('no size limit' if self.MODE == 'streamed' else 'up to 1 GiB a file', note)

    def test_1_worked_example_shown_and_saved_as_bmp(self):
        folder = self.folder('example')
        path = os.path.join(folder, 'face.kvd')
        with open(path, 'wb') as f:
            f.write(EXAMPLE)
        item, = self.give([path])
        self.wait_shown('face.kvd')
        self.assertIn('2 × 2 pixels', self.driver.find_element(By.ID, 'caption').text)
        status, saved = self.save(item)
        self.assertIsNotNone(saved, status)
        self.assertEqual(saved[0], 'face.bmp')
        self.assertIsNone(native(path, '/rb'))
        with open(os.path.join(folder, 'face.bmp'), 'rb') as f:
            expected = f.read()
        self.assertEqual(saved[1], expected)
        width, height, pixels = self.canvas()
        self.assertEqual((width, height, pixels), bmp_pixels(expected))
        self.assertEqual(bytes(pixels[:4]), b'\xff\x00\x00\xff')  # red, top left

    def test_2_bmp_suite_both_ways(self):
        """Every BMP of the suite to KVD and back, as the native converter does, failures alike."""
        folder = self.folder('suite')
        sources = []
        for group in ('good', 'bad'):
            for name in sorted(os.listdir(os.path.join(SUITE, group))):
                if name.endswith('.bmp'):
                    shutil.copy(os.path.join(SUITE, group, name), os.path.join(folder, name))
                    sources.append(os.path.join(folder, name))
        items = self.give(sources)
        kvds = []
        for path, item in zip(sources, items):
            status, saved = self.save(item)
            expected_failure = native(path, '/br')
            with self.subTest(file=os.path.basename(path)):
                if expected_failure is None:
                    self.assertIsNotNone(saved, status)
                    self.assertEqual(saved[0], os.path.basename(path)[:-4] + '.kvd')
                    with open(path[:-4] + '.kvd', 'rb') as f:
                        self.assertEqual(saved[1], f.read())
                    kvds.append(path[:-4] + '.kvd')
                else:
                    self.assertIsNone(saved)
                    self.assertEqual(status, expected_failure)
        self.assertGreater(len(kvds), 20)
        # The KVD files back to BMP, and shown: the canvas against the BMP.
        back = self.folder('suite-back')
        copies = []
        for path in kvds:
            copies.append(os.path.join(back, os.path.basename(path)))
            shutil.copy(path, copies[-1])
        items = self.give(copies)
        for path, item in zip(copies, items):
            with self.subTest(file=os.path.basename(path)):
                status, saved = self.save(item)
                self.assertIsNone(native(path, '/rb'))
                with open(path[:-4] + '.bmp', 'rb') as f:
                    expected = f.read()
                self.assertIsNotNone(saved, status)
                self.assertEqual(saved[1], expected)
                item.find_element(By.XPATH, ".//button[text()='Show']").click()
                self.wait_shown(os.path.basename(path))
                self.assertEqual(self.canvas(), bmp_pixels(expected))
        # The page with the last of them shown, fitted to the window.
        self.driver.execute_script("document.getElementById('viewer').scrollIntoView()")
        self.driver.save_screenshot(SCREENSHOT)

    def test_3_damaged_and_cut_files_then_the_next_converts(self):
        folder = self.folder('damaged')
        cases = {
            'zero.kvd': records((0, 2, 0xFF), (0, 2, 0xFFFFFFFF)),
            'cut.kvd': EXAMPLE[:30],
            'empty.kvd': b'',
            'good.kvd': EXAMPLE,
        }
        paths = write_files(folder, cases)
        items = self.give(paths)
        messages = {}
        for path, item in zip(paths, items):
            status, saved = self.save(item)
            expected = native(path, '/rb')
            with self.subTest(file=os.path.basename(path)):
                if expected is None:
                    self.assertIsNotNone(saved, status)
                    with open(path[:-4] + '.bmp', 'rb') as f:
                        self.assertEqual(saved[1], f.read())
                else:
                    self.assertIsNone(saved)
                    self.assertEqual(status, expected)
                    messages[os.path.basename(path)] = status
        self.assertEqual(messages['cut.kvd'], 'Read beyond end of file.')
        self.assertEqual(messages['zero.kvd'], 'KVD image size 0 x 2 is not supported.')
        # Shown: the failure beside the file, and the next file still shows.
        items[1].find_element(By.XPATH, ".//button[text()='Show']").click()
        WebDriverWait(self.driver, WAIT).until(lambda d: self.status(items[1]) == 'Read beyond end of file.')
        self.assertIn('failed', items[1].find_element(By.CSS_SELECTOR, '.status').get_attribute('class'))
        items[3].find_element(By.XPATH, ".//button[text()='Show']").click()
        self.wait_shown('good.kvd')

    def test_4_picture_too_large_to_draw_is_shown_scaled(self):
        folder = self.folder('large')
        path = os.path.join(folder, 'wide.kvd')
        # 40000 x 3: left half red, right half blue, each row alike.
        with open(path, 'wb') as f:
            f.write(records((40000, 3, 0xFF), (20000, 0, 0xFF0000), (0, 1, 0xFF), (20000, 1, 0xFF0000),
                            (0, 2, 0xFF), (20000, 2, 0xFF0000), (0, 3, 0xFFFFFFFF)))
        self.give([path])
        self.wait_shown('wide.kvd')
        caption = self.driver.find_element(By.ID, 'caption').text
        self.assertIn('40000 × 3 pixels', caption)
        width, height, pixels = self.canvas()
        self.assertLessEqual(width, 16384)
        self.assertEqual(height, 1)
        self.assertEqual(bytes(pixels[:4]), b'\xff\x00\x00\xff')
        self.assertEqual(bytes(pixels[-4:]), b'\x00\x00\xff\xff')

    def test_4b_pictures_of_several_pieces_both_ways(self):
        """Files read and written in many pieces, forwards and backwards: bottom-up and top-down BMPs."""
        folder = self.folder('pieces')
        random.seed(5)
        width, height = 1501, 1003
        stride = (width * 3 + 3) & ~3
        paths = []
        for name, rows_height in (('bottom-up.bmp', height), ('top-down.bmp', -height)):
            header = struct.pack('<2sIHHI', b'BM', 54 + stride * height, 0, 0, 54) + struct.pack(
                '<IiiHHIIiiII', 40, width, rows_height, 1, 24, 0, stride * height, 0, 0, 0, 0)
            # Noise in the left part of each row, one colour in the rest.
            rows = (random.randbytes(width * 3 // 2) + bytes(width * 3 - width * 3 // 2 + stride - width * 3)
                    for _ in range(height))
            paths.append(os.path.join(folder, name))
            with open(paths[-1], 'wb') as f:
                f.write(header + b''.join(rows))
        for path, item in zip(paths, self.give(paths)):
            with self.subTest(file=os.path.basename(path)):
                status, saved = self.save(item)
                self.assertIsNone(native(path, '/br'))
                with open(path[:-4] + '.kvd', 'rb') as f:
                    self.assertEqual(saved, (os.path.basename(path)[:-4] + '.kvd', f.read()), status)
        back = self.folder('pieces-back')
        kvds = [os.path.join(back, os.path.basename(p)[:-4] + '.kvd') for p in paths]
        for path, kvd in zip(paths, kvds):
            shutil.copy(path[:-4] + '.kvd', kvd)
        for kvd, item in zip(kvds, self.give(kvds)):
            with self.subTest(file=os.path.basename(kvd)):
                status, saved = self.save(item)
                self.assertIsNone(native(kvd, '/rb'))
                with open(kvd[:-4] + '.bmp', 'rb') as f:
                    self.assertEqual(saved, (os.path.basename(kvd)[:-4] + '.bmp', f.read()), status)

    def test_5_keyboard_and_labels(self):
        """The controls are reached with the keyboard and named for screen readers."""
        for button in self.driver.find_elements(By.CSS_SELECTOR, 'button'):
            self.assertTrue(button.get_attribute('aria-label') or button.text)
        self.assertTrue(self.driver.find_element(By.ID, 'canvas').get_attribute('aria-label'))
        self.driver.find_element(By.ID, 'zoom').send_keys('\n')
        self.assertEqual(self.driver.find_element(By.ID, 'zoom').get_attribute('aria-pressed'), 'true')
        self.driver.find_element(By.ID, 'zoom').send_keys(' ')
        self.assertEqual(self.driver.find_element(By.ID, 'zoom').get_attribute('aria-pressed'), 'false')

    def test_6_no_request_left_the_page(self):
        self.collect_requests()
        self.assertTrue(self.requests, 'the performance log holds no request at all')
        own = self.url().split('?')[0]
        outside = [url for url in self.requests if not url.startswith(('file:', 'blob:', 'data:')) and url != own]
        self.assertEqual(outside, [])


class DiskPage(PageTests, unittest.TestCase):
    """The page opened from disk: Chromium refuses it the private file system, the targets are made in memory."""
    MODE = 'memory'

    @classmethod
    def url(cls):
        return 'file://' + PAGE


class ServedPage(PageTests, unittest.TestCase):
    """The page served from this machine: the targets are written to the private file system as they are made."""
    MODE = 'streamed'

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

    def test_7_converted_files_removed_once_downloaded(self):
        """Every converted file goes from the private file system a minute after its download began.

        The storage the next test fills is then the page's alone, which no removal changes under it."""
        deadline = time.time() + 90
        while self.private_files():
            self.assertLess(time.time(), deadline, self.private_files())
            time.sleep(0.5)

    def test_8_a_failed_conversion_leaves_no_private_file(self):
        """A conversion that fails, before its target or with megabytes of it written, leaves no file behind."""
        folder = self.folder('private')
        # 1000 x 1000, a colour a row: a 3 MB BMP, of which the cut file gives half.
        rows = records((1000, 1000, 0xFF), *((0, y, y * 0x010203) for y in range(1, 1000)), (0, 1000, 0xFFFFFFFF))
        random.seed(7)
        side = 600  # noise: a 1 MB BMP, a 4 MB KVD file
        noise = struct.pack('<2sIHHI', b'BM', 54 + side * side * 3, 0, 0, 54) + struct.pack(
            '<IiiHHIIiiII', 40, side, side, 1, 24, 0, side * side * 3, 0, 0, 0, 0) + random.randbytes(side * side * 3)
        cases = {'cut.kvd': EXAMPLE[:30], 'half.kvd': rows[:len(rows) // 2], 'bad.bmp': b'BM' + bytes(60),
                 'rows.kvd': rows, 'noise.bmp': noise}
        paths = write_files(folder, cases)
        items = self.give(paths)
        for path, item in zip(paths[:3], items):
            with self.subTest(file=os.path.basename(path)):
                before = set(self.private_files())
                status, saved = self.save(item)
                self.assertIsNone(saved)
                self.assertEqual(status, native(path, '/rb' if path.endswith('.kvd') else '/br'))
                self.assertLessEqual(set(self.private_files()), before)
        # Storage that takes 1 MiB more, or none at all: the converter's message for a target it cannot write
        # or cannot create, nothing left; then the file converts.
        origin = self.url()[:self.url().index('/', len('http://'))]
        for path, item, switch, room, message in (
                (paths[3], items[3], '/rb', 1 << 20, 'Stream write error.'),
                (paths[4], items[4], '/br', 1 << 20, 'Disk full.'),
                (paths[3], items[3], '/rb', None, 'Cannot create file "rows.bmp". There is not enough space on the disk.'),
                (paths[4], items[4], '/br', None, 'I/O error 112.')):
            with self.subTest(file=os.path.basename(path), room=room):
                before = set(self.private_files())
                used = self.driver.execute_async_script(
                    'navigator.storage.estimate().then((e) => arguments[arguments.length - 1](e.usage))')
                self.driver.execute_cdp_cmd('Storage.overrideQuotaForOrigin',
                                            {'origin': origin, 'quotaSize': 1 if room is None else used + room})
                try:
                    status, saved = self.save(item)
                finally:
                    self.driver.execute_cdp_cmd('Storage.overrideQuotaForOrigin', {'origin': origin})
                self.assertIsNone(saved)
                self.assertEqual(status, message)
                self.assertLessEqual(set(self.private_files()), before)
                status, saved = self.save(item)
                self.assertIsNone(native(path, switch))
                target = path[:-4] + ('.bmp' if switch == '/rb' else '.kvd')
                with open(target, 'rb') as f:
                    self.assertEqual(saved, (os.path.basename(target), f.read()), status)

    def test_9_a_page_starting_removes_what_closed_pages_left(self):
        """Files of a page that ended before it removed them go when the next page starts; a live page's stay."""
        own = set(self.private_files())  # this page's converted files, not yet removed
        self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            (async () => {
              const root = await navigator.storage.getDirectory();
              for (const name of ['kvd-page-0123456789abcdef-1', 'kvd-page-live-1', 'other.txt'])
                await (await root.getFileHandle(name, {create: true})).createWritable().then((w) => w.close());
              // This window stands for a live page: it holds the lock of its files.
              await new Promise((held) => navigator.locks.request('kvd-page-live', () => {
                held();
                return new Promise((release) => { window.releaseLive = release; });
              }));
            })().then(done);""")
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window('tab')
        try:
            self.driver.get(self.url())
            self.assertEqual(self.mode(), 'streamed')
            # What stays: the live pages' files (some of this page's may have gone meanwhile) and others'.
            left = set(self.private_files())
            self.assertLessEqual({'kvd-page-live-1', 'other.txt'}, left)
            self.assertLessEqual(left, own | {'kvd-page-live-1', 'other.txt'})
        finally:
            self.driver.close()
            self.driver.switch_to.window(first)
        self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.releaseLive();
            (async () => {
              const root = await navigator.storage.getDirectory();
              for (const name of ['kvd-page-live-1', 'other.txt']) await root.removeEntry(name);
            })().then(done);""")

    def test_9b_targets_in_memory_when_the_address_asks(self):
        """KVD.html?memory makes its targets in memory, and still removes what closed pages left."""
        self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            navigator.storage.getDirectory().then((root) => root.getFileHandle('kvd-page-fedcba9876543210-1',
                                                                                 {create: true})).then(() => done());""")
        self.driver.get(self.url() + '?memory')
        self.assertEqual(self.mode(), 'memory')
        before = set(self.private_files())  # what the page before may have left, for the next start
        self.assertNotIn('kvd-page-fedcba9876543210-1', before)
        path = os.path.join(self.folder('asked'), 'face.kvd')
        with open(path, 'wb') as f:
            f.write(EXAMPLE)
        item, = self.give([path])
        status, saved = self.save(item)
        self.assertIsNone(native(path, '/rb'))
        with open(path[:-4] + '.bmp', 'rb') as f:
            self.assertEqual(saved, ('face.bmp', f.read()), status)
        self.assertLessEqual(set(self.private_files()), before)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
