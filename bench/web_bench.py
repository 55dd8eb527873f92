#!/usr/bin/python3
"""Times KVD.html in headless Chromium beside the native converter (bench/web_compare.sh), or measures
the memory of one conversion.

    bench/web_bench.py <KVD.html> <native KVD> <runs> <picture folder>...
    bench/web_bench.py --memory <KVD.html> <file>

With --memory, the page opened from disk (the targets made in memory) in a new headless Chromium converts
the file (Save as BMP of a .kvd, Save as KVD of a .bmp) until the page hands it to the browser (or says it
failed), and gives its download up to a minute; meanwhile the peak resident memory (VmHWM) of Chromium's largest process, and
the most of all its processes at once (VmRSS added up), in MiB.

Each folder holds <name>.bmp and <name>.kvd. The page runs in two
browsers: opened from disk, where it makes the converted file in memory
(memory), and served from this machine, where it writes it to disk as it
is made (streamed). For each picture and way, the native converter and the
two pages take turns, `runs` times each after one round not counted; the
medians, and each page's time over the native one.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# The page's server, beside the page's tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'web'))
from page_server import page_server  # noqa: E402


def chromium_processes(driver):
    """The processes of the driver's browser: the driver's descendants."""
    children = {}
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open('/proc/%s/stat' % pid) as f:
                parent = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(pid))
    found, todo = [], [driver.service.process.pid]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


def peak_mib(pid, field='VmHWM:'):
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


class Sampler(threading.Thread):
    """Samples the browser's processes every 20 ms: the most one of them held (its peak, VmHWM, read while
    it lives, so that a process that ends on the way counts too), and the most they all held at once."""

    def __init__(self, driver):
        super().__init__(daemon=True)
        self.driver, self.largest, self.total, self.stop = driver, 0, 0, threading.Event()
        self.start()

    def run(self):
        while not self.stop.wait(0.02):
            pids = chromium_processes(self.driver)
            self.largest = max([self.largest] + [peak_mib(pid) for pid in pids])
            self.total = max(self.total, sum(peak_mib(pid, 'VmRSS:') for pid in pids))


def measure_memory(page, path):
    work = tempfile.mkdtemp(prefix='kvd-web-memory-')
    try:
        downloads = os.path.join(work, 'downloads')
        os.mkdir(downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = '/usr/bin/chromium'
        for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage',
                     '--disable-background-networking', '--user-data-dir=' + os.path.join(work, 'profile')):
            options.add_argument(flag)
        driver = webdriver.Chrome(options=options)
        try:
            driver.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
            driver.get('file://' + page)
            driver.find_element(By.ID, 'chooser').send_keys(path)
            item = WebDriverWait(driver, 60).until(lambda d: d.find_elements(By.CSS_SELECTOR, '#files li'))[-1]
            status = item.find_element(By.CSS_SELECTOR, '.status')
            sampler = Sampler(driver)
            start = time.perf_counter()
            item.find_element(By.XPATH, ".//button[starts-with(text(), 'Save as')]").click()
            WebDriverWait(driver, 900, poll_frequency=0.1).until(
                lambda d: status.text.startswith(('Saved as', 'Download started')) or 'fail' in status.get_attribute(
                    'class'))
            elapsed = time.perf_counter() - start
            # The download, where the browser makes it (headless Chromium may drop a large one unsaid).
            deadline = time.perf_counter() + 60
            while time.perf_counter() < deadline and not (os.listdir(downloads) and not any(
                    n.endswith('.crdownload') for n in os.listdir(downloads))):
                time.sleep(0.2)
            sampler.stop.set()
            sampler.join()
            size = sum(os.path.getsize(os.path.join(downloads, n)) for n in os.listdir(downloads))
            print('%s: %s in %.1f s (%s); largest process %.0f MiB, all at once %.0f MiB' % (
                os.path.basename(path), status.text, elapsed,
                '%d bytes downloaded' % size if size else 'no download arrived', sampler.largest, sampler.total))
        finally:
            driver.quit()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if sys.argv[1] == '--memory':
    measure_memory(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
    sys.exit(0)

page, native, runs = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])
folders = [os.path.abspath(f) for f in sys.argv[4:]]
work = tempfile.mkdtemp(prefix='kvd-web-bench-')
server = page_server(page)


class Page:
    """The page in a browser of its own, whose downloads go to a folder of its own."""

    def __init__(self, name, url, mode):
        self.downloads = os.path.join(work, name + '-downloads')
        os.mkdir(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = '/usr/bin/chromium'
        for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                     '--disable-background-networking', '--disable-component-update', '--disable-sync',
                     '--disable-dev-shm-usage', '--user-data-dir=' + os.path.join(work, name + '-profile')):
            options.add_argument(flag)
        self.driver = webdriver.Chrome(options=options)
        self.driver.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow',
                                                                    'downloadPath': self.downloads})
        self.driver.get(url)
        note = self.driver.find_element(By.ID, 'memory-note')
        WebDriverWait(self.driver, 60).until(lambda d: note.get_attribute('data-mode'))
        if note.get_attribute('data-mode') != mode:
            raise SystemExit('the page at %s makes its targets %s, not %s' % (url, note.get_attribute('data-mode'),
                                                                              mode))

    def give(self, paths):
        self.driver.find_element(By.ID, 'chooser').send_keys('\n'.join(paths))
        return self.driver.find_elements(By.CSS_SELECTOR, '#files li')[-len(paths):]

    def run(self, item):
        shutil.rmtree(self.downloads, ignore_errors=True)  # a download may still be finishing
        os.makedirs(self.downloads, exist_ok=True)
        status = item.find_element(By.CSS_SELECTOR, '.status')
        self.driver.execute_script("arguments[0].textContent = ''", status)
        button = item.find_element(By.XPATH, ".//button[starts-with(text(), 'Save as')]")
        start = time.perf_counter()
        button.click()
        WebDriverWait(self.driver, 600, poll_frequency=0.005).until(
            lambda d: status.text and not status.text.startswith('Converting'))
        elapsed = time.perf_counter() - start
        if not status.text.startswith('Download started'):
            raise SystemExit('the page failed: ' + status.text)
        return elapsed


pages = []
try:
    pages.append(Page('memory', 'file://' + page, 'memory'))
    pages.append(Page('streamed', 'http://127.0.0.1:%d/%s' % (server.server_port, os.path.basename(page)),
                      'streamed'))

    def native_run(source, switch, target):
        if os.path.exists(target):
            os.remove(target)
        start = time.perf_counter()
        subprocess.run([native, source, switch], check=True, stdin=subprocess.DEVNULL)
        return time.perf_counter() - start

    print('%-10s %-4s %8s %8s %8s %7s %7s' % ('picture', 'way', 'native_s', 'memory_s', 'stream_s', 'memory',
                                              'stream'))
    for folder in folders:
        name = os.path.basename(folder)
        bmp = os.path.join(folder, name + '.bmp')
        kvd = os.path.join(folder, name + '.kvd')
        items = [p.give([bmp, kvd]) for p in pages]
        ways = [('/br', bmp, os.path.join(work, 'n.kvd'), 0), ('/rb', kvd, os.path.join(work, 'n.bmp'), 1)]
        for switch, source, target, index in ways:
            # The native converter writes beside its source: a copy in the work folder.
            copy = os.path.join(work, 'n' + os.path.splitext(source)[1])
            shutil.copy(source, copy)
            times = [[] for _ in range(1 + len(pages))]
            for round_ in range(runs + 1):
                n = native_run(copy, switch, target)
                p = [page_.run(item[index]) for page_, item in zip(pages, items)]
                if round_ > 0:
                    for t, value in zip(times, [n] + p):
                        t.append(value)
            n, m, st = (statistics.median(t) for t in times)
            print('%-10s %-4s %8.3f %8.3f %8.3f %7.2f %7.2f' % (name, switch, n, m, st, m / n, st / n), flush=True)
finally:
    for p in pages:
        p.driver.quit()
    server.shutdown()
    shutil.rmtree(work, ignore_errors=True)
