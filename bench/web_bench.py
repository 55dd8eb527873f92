#!/usr/bin/python3
"""Times KVD.html in headless Chromium beside the native converter (bench/web_compare.sh).

    bench/web_bench.py <KVD.html> <native KVD> <runs> <picture folder>...

Each folder holds <name>.bmp and <name>.kvd. For each picture and way, the
native converter and the page take turns, `runs` times each after one
round not counted; the medians, and the page's time over the native one.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

page, native, runs = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])
folders = [os.path.abspath(f) for f in sys.argv[4:]]
work = tempfile.mkdtemp(prefix='kvd-web-bench-')
downloads = os.path.join(work, 'downloads')
os.mkdir(downloads)
options = webdriver.ChromeOptions()
options.binary_location = '/usr/bin/chromium'
for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--disable-dev-shm-usage', '--user-data-dir=' + os.path.join(work, 'profile')):
    options.add_argument(flag)
driver = webdriver.Chrome(options=options)
try:
    driver.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
    driver.get('file://' + page)

    def page_run(item):
        shutil.rmtree(downloads, ignore_errors=True)  # a download may still be finishing
        os.makedirs(downloads, exist_ok=True)
        status = item.find_element(By.CSS_SELECTOR, '.status')
        driver.execute_script("arguments[0].textContent = ''", status)
        button = item.find_element(By.XPATH, ".//button[starts-with(text(), 'Save as')]")
        start = time.perf_counter()
        button.click()
        WebDriverWait(driver, 600, poll_frequency=0.005).until(
            lambda d: status.text and not status.text.startswith('Converting'))
        elapsed = time.perf_counter() - start
        if not status.text.startswith('Saved as'):
            raise SystemExit('the page failed: ' + status.text)
        return elapsed

    def native_run(source, switch, target):
        if os.path.exists(target):
            os.remove(target)
        start = time.perf_counter()
        subprocess.run([native, source, switch], check=True, stdin=subprocess.DEVNULL)
        return time.perf_counter() - start

    print('%-10s %-6s %9s %9s %7s' % ('picture', 'way', 'native_s', 'page_s', 'ratio'))
    for folder in folders:
        name = os.path.basename(folder)
        bmp = os.path.join(folder, name + '.bmp')
        kvd = os.path.join(folder, name + '.kvd')
        driver.find_element(By.ID, 'chooser').send_keys(bmp + '\n' + kvd)
        items = driver.find_elements(By.CSS_SELECTOR, '#files li')[-2:]
        ways = [('/br', bmp, os.path.join(work, 'n.kvd'), items[0]), ('/rb', kvd, os.path.join(work, 'n.bmp'), items[1])]
        for switch, source, target, item in ways:
            # The native converter writes beside its source: a copy in the work folder.
            copy = os.path.join(work, 'n' + os.path.splitext(source)[1])
            shutil.copy(source, copy)
            natives, pages = [], []
            for round_ in range(runs + 1):
                n = native_run(copy, switch, target)
                p = page_run(item)
                if round_ > 0:
                    natives.append(n)
                    pages.append(p)
            n, p = statistics.median(natives), statistics.median(pages)
            print('%-10s %-6s %9.3f %9.3f %7.2f' % (name, switch, n, p, p / n), flush=True)
finally:
    driver.quit()
    shutil.rmtree(work, ignore_errors=True)
