'use strict';
// Video: a recorded page's video settles after the page closes; saveAs and
// delete work on the finished file; a page without recording has none.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const root = path.join(__dirname, '..', '..');
const k = require(root);

test('Video has its three methods and cannot be constructed', () => {
  assert.deepStrictEqual(Object.getOwnPropertyNames(k.Video.prototype), ['constructor', 'delete', 'path', 'saveAs']);
  assert.throws(() => new k.Video(), { message: 'Class contains no `constructor`, can not new it!' });
});

for (const browser of testBrowsers()) {
  test(`${browser}: a recorded page's video, copied and deleted`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>v</title><p>recorded</p>' } } });
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-video-'));
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    });
    const plain = await b.newContext().newPage();
    assert.strictEqual(plain.video(), null);

    const context = b.newContext({ recordVideo: { dir: path.join(dir, 'videos'), size: { width: 801, height: 451 } } });
    const page = await context.newPage();
    await page.goto(server.url('/'));
    const video = page.video();
    assert.ok(video instanceof k.Video);
    let settled = false;
    const early = video.path().then((p) => { settled = true; return p; });
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.strictEqual(settled, false, 'the path is known only once the page has closed');
    await page.close();
    const file = await early;
    assert.strictEqual(path.dirname(file), path.join(dir, 'videos'));
    assert.match(path.basename(file), /^\d+-\d+\.(webm|mp4)$/);
    assert.strictEqual(await page.video().path(), file);

    assert.throws(() => video.saveAs(undefined), /on|string|String/);
    const copy = path.join(dir, 'new', 'folders', 'copy.webm');
    assert.strictEqual(await video.saveAs(copy), undefined);
    assert.strictEqual(fs.statSync(copy).size, fs.statSync(file).size);
    assert.strictEqual(await video.delete(), undefined);
    assert.strictEqual(fs.existsSync(file), false);
    await video.delete();
    await assert.rejects(video.saveAs(path.join(dir, 'late.webm')), {
      message: 'backend error: video.saveAs copy: No such file or directory (os error 2)',
    });
  });
}
