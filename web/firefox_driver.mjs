// Drives Firefox for the page's tests (web/test_page.py): puppeteer-core
// over WebDriver BiDi, with Debian's firefox-esr, headless. It reads one
// command a line on its standard input, as JSON, and answers each with one
// line of JSON on its standard output: {"value": ...} or {"error": "..."}.
//
//   node web/firefox_driver.mjs <firefox program> <profile folder> <downloads folder>
//
//   {"op": "get", "url": ...}                    opens the address
//   {"op": "js", "script": ..., "args": [...]}   runs a function body (its
//                                                arguments in `arguments`);
//                                                its value, awaited
//   {"op": "give", "paths": [...]}               sets #chooser's files
//   {"op": "size", "width": w, "height": h}      the page's viewport
//   {"op": "screenshot", "path": ...}            a PNG of the viewport
//   {"op": "requests"}                           every address asked for
//   {"op": "quit"}
import readline from 'node:readline';
import puppeteer from 'puppeteer-core';

const [program, profile, downloads] = process.argv.slice(2);
const browser = await puppeteer.launch({
  browser: 'firefox',
  headless: true,
  executablePath: program,
  userDataDir: profile,
  extraPrefsFirefox: {
    // Nothing of the browser's own on the network while the tests run.
    'app.update.enabled': false,
    'browser.safebrowsing.malware.enabled': false,
    'browser.safebrowsing.phishing.enabled': false,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'browser.download.folderList': 2,
    'browser.download.dir': downloads,
    'browser.download.useDownloadDir': true,
    'browser.download.always_ask_before_handling_new_types': false,
  },
});
const [page] = await browser.pages();
const requests = [];
page.on('request', (request) => requests.push(request.url()));

async function run(command) {
  switch (command.op) {
    case 'get':
      await page.goto(command.url, {waitUntil: 'load'});
      return null;
    case 'js':
      return page.evaluate(
          `(async function () { ${command.script} }).apply(null, ${JSON.stringify(command.args || [])})`);
    case 'give': {
      const input = await page.$('#chooser');
      await input.uploadFile(...command.paths);
      return null;
    }
    case 'size':
      await page.setViewport({width: command.width, height: command.height});
      return null;
    case 'screenshot':
      await page.screenshot({path: command.path});
      return null;
    case 'requests':
      return requests;
    case 'quit':
      await browser.close();
      process.exit(0);
  }
  throw new Error('no such command: ' + command.op);
}

const lines = readline.createInterface({input: process.stdin});
for await (const line of lines) {
  let answer;
  try {
    answer = {value: await run(JSON.parse(line))};
  } catch (e) {
    answer = {error: String(e && e.stack || e)};
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
await browser.close();
