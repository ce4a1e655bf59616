// kestrune's quick start: launches headless Chromium, drives a page through
// locators and takes a screenshot.
//
//   node examples/quickstart.mjs         a small page served here on 127.0.0.1:
//                                        fill its name field, click its button,
//                                        read the greeting it writes
//   node examples/quickstart.mjs URL     open URL, print its status and title
//
// Either way the screenshot goes to quickstart.png in the current folder.
// Everything is closed at the end, also on Ctrl-C: no browser process or
// temporary folder stays behind.
import http from 'node:http';
import path from 'node:path';
import kestrune from '../index.js';

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>kestrune quick start</title>
<style>
  body { font: 18px sans-serif; margin: 48px; }
  input, button { font: inherit; padding: 4px 12px; }
</style></head>
<body>
  <h1>Quick start</h1>
  <label>Your name <input id="name"></label>
  <button>Greet</button>
  <p role="status"></p>
  <script>
    document.querySelector('button').addEventListener('click', () => {
      document.querySelector('[role=status]').textContent =
        'Hello, ' + document.getElementById('name').value + '!';
    });
  </script>
</body></html>
`;

const url = process.argv[2];
const screenshotPath = path.resolve('quickstart.png');

let server = null;
let launching = null;
let closing = null;
let interrupted = false;

// Serves PAGE on 127.0.0.1 and a port the system picks; resolves to its URL.
function serve() {
  server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}/`));
  });
}

// Closes the browser (once it is up, if it is still starting) and the server.
// Runs once, whoever asks first: the end of the run or a signal.
function closeAll() {
  closing ??= (async () => {
    const browser = launching ? await launching.catch(() => null) : null;
    if (browser) await browser.close().catch((e) => console.error(`closing the browser failed: ${e.message}`));
    if (server) {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
  })();
  return closing;
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    if (interrupted) return;
    interrupted = true;
    console.log(`${signal === 'SIGINT' ? 'interrupted' : 'terminated'}: closing everything`);
    closeAll().finally(() => process.exit(130));
  });
}

async function main() {
  const target = url ?? (await serve());
  if (!url) console.log(`serving a page of our own at ${target}`);

  launching = kestrune.chromium().launch();
  const browser = await launching;
  console.log(`launched headless Chromium (${browser.version})`);

  const page = await browser.newPage();
  const response = await page.goto(target);
  console.log(`opened ${target} (status ${response ? response.status() : 'none'}), title "${await page.title()}"`);

  if (!url) {
    await page.getByLabel('Your name').fill('kestrune');
    await page.getByRole('button', { name: 'Greet' }).click();
    console.log('filled "Your name" with "kestrune" and clicked "Greet"');
    console.log(`the page says: ${await page.getByRole('status').textContent()}`);
  }

  await page.screenshot({ path: screenshotPath });
  console.log(`screenshot saved to ${screenshotPath}`);
}

try {
  await main();
  await closeAll();
  console.log('closed the browser');
} catch (e) {
  // After a signal the browser is closed under the running steps, which then
  // fail: the signal handler ends the process.
  if (!interrupted) {
    console.error(`quickstart failed: ${e.message}`);
    await closeAll();
    process.exitCode = 1;
  }
}
