'use strict';
// Page capture in JavaScript: screenshots of the page and of one element, PDF
// documents, and the text snapshots and Markdown of a page.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');
const { decodePng } = require('./support/png');

const k = require(path.join(__dirname, '..', '..'));

const PNG = '89504e47';
const JPEG = 'ffd8ff';
const magic = (bytes) => bytes.subarray(0, 4).toString('hex');

// The page size of every page of a PDF, in points, from its page objects. Some
// browsers keep their page objects in compressed object streams: every stream that
// inflates is searched too.
function mediaBoxes(pdf) {
  let text = pdf.toString('latin1');
  for (const m of text.matchAll(/stream\r?\n/g)) {
    const start = m.index + m[0].length;
    const end = text.indexOf('endstream', start);
    if (end < 0) continue;
    try {
      text += zlib.inflateSync(pdf.subarray(start, end)).toString('latin1');
    } catch {
      // not a deflated stream
    }
  }
  return [...text.matchAll(/\/MediaBox\s*\[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\]/g)]
    .map((m) => [Math.round(Number(m[1])), Math.round(Number(m[2]))]);
}

// Blocks the page's script thread for `ms` once the server saw `signal` requested,
// so that whatever the browser must render afterwards waits for it.
function busyScript(signal, ms) {
  return `(() => { const x = new XMLHttpRequest(); x.open('GET', '${signal}', false); x.send();
    const end = Date.now() + ${ms}; while (Date.now() < end); return 1; })()`;
}

for (const browser of testBrowsers()) {
  test(`${browser}: page capture`, async (t) => {
    const awaited = new Map();
    const server = await startServer({
      routes: {
        '/boxes': { body: `<!DOCTYPE html><body style="margin:0;background:#fff">
          <div id="a" style="position:absolute;left:0;top:0;width:40px;height:40px;background:rgb(0,0,255)"></div>
          <p id="b" style="position:absolute;left:60px;top:0;width:40px;height:40px;margin:0;background:rgb(255,0,0)"></p>
          <button style="position:absolute;left:0;top:60px;width:30px;height:20px">one</button>
          <button style="position:absolute;left:40px;top:60px;width:50px;height:20px">two</button>
          <span id="solo" style="position:absolute;left:0;top:100px;width:33px;height:17px;display:block"></span>
          </body>` },
        '/busy': { body: 'ok', headers: { 'content-type': 'text/plain' } },
        '/doc': { body: '<!DOCTYPE html><title>Doc</title><h1>Heading</h1><p>Some <b>bold</b> text.</p><a href="/x">link</a>' },
      },
      hook: (request) => {
        const resolve = awaited.get(request.path);
        if (resolve) resolve(request);
      },
    });
    const requested = (p) => new Promise((resolve) => awaited.set(p, resolve));
    const b = await k[browser]().launch();
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pages-capture-'));
    t.after(async () => {
      await b.close();
      await server.close();
      fs.rmSync(scratch, { recursive: true, force: true });
    });
    const context = b.newContext();
    const page = await context.newPage();
    await page.goto(server.url('/boxes'));

    await t.test('image formats: absent options, undefined and null give PNG; exact format words', async () => {
      const cases = [
        [[], PNG], [[undefined], PNG], [[null], PNG], [[{ type: 'png' }], PNG],
        [[{ type: 'jpg' }], JPEG], [[{ type: 'jpeg', quality: 50 }], JPEG],
        [[{ type: 'JPEG' }], PNG], [[{ type: 'gif' }], PNG],
        [[{ type: 'webp' }], '52494646'],
      ];
      for (const [args, expected] of cases) {
        const shot = await page.screenshot(...args);
        assert.ok(Buffer.isBuffer(shot), JSON.stringify(args));
        assert.ok(magic(shot).startsWith(expected), `${JSON.stringify(args)}: ${magic(shot)}`);
      }
    });

    await t.test('option errors are thrown before a promise exists, naming the field', () => {
      const cases = [
        [{ clip: { x: 0, y: 0, width: 10 } }, 'Missing field `height` on ScreenshotOptions.clip'],
        [{ clip: { x: '0', y: 0, width: 10, height: 10 } }, / on ClipRect\.x on ScreenshotOptions\.clip$/],
        [{ mask: page.mainFrame().locator('#a') }, / on ScreenshotOptions\.mask$/],
        [{ mask: [{}] }, 'Missing field `selector` on ScreenshotOptions.mask'],
        [{ fullPage: 'true' }, / on ScreenshotOptions\.fullPage$/],
        [{ type: null }, / on ScreenshotOptions\.type$/],
        [{ quality: '50' }, / on ScreenshotOptions\.quality$/],
        [{ timeout: '5' }, / on ScreenshotOptions\.timeout$/],
      ];
      for (const [options, message] of cases) {
        assert.throws(() => page.screenshot(options), { message }, JSON.stringify(options));
      }
      assert.throws(() => page.screenshotElement(5), { message: 'Failed to convert JavaScript value `5` into string' });
    });

    await t.test('masks cover a Locator and a plain selector record in the mask colour, then go', async () => {
      const count = () => page.evaluate('document.querySelectorAll("*").length');
      const before = await count();
      const clip = { x: 0, y: 0, width: 110, height: 50 };
      const colours = [[{ maskColor: '#00FF00' }, [0, 255, 0]], [{}, [255, 0, 255]]];
      for (const [extra, colour] of colours) {
        const shot = decodePng(await page.screenshot({ clip, mask: [page.mainFrame().locator('#a'), { selector: '#b' }], ...extra }));
        assert.deepStrictEqual([shot.width, shot.height], [110, 50]);
        assert.deepStrictEqual(shot.pixel(20, 20).slice(0, 3), colour, 'the Locator');
        assert.deepStrictEqual(shot.pixel(80, 20).slice(0, 3), colour, 'the selector record');
        assert.deepStrictEqual(shot.pixel(50, 45).slice(0, 3), [255, 255, 255], 'outside the masks');
      }
      const plain = decodePng(await page.screenshot({ clip }));
      assert.deepStrictEqual(plain.pixel(20, 20).slice(0, 3), [0, 0, 255]);
      assert.deepStrictEqual(plain.pixel(80, 20).slice(0, 3), [255, 0, 0]);
      assert.strictEqual(await count(), before, 'no overlay or style stays in the page');
    });

    await t.test('path: missing folders are made and hold the returned bytes; a folder as path rejects', async () => {
      const file = path.join(scratch, 'new', 'deeper', 'shot.png');
      const shot = await page.screenshot({ path: file });
      assert.ok(fs.readFileSync(file).equals(shot));
      await assert.rejects(page.screenshot({ path: scratch }),
        (e) => e.message.includes(`screenshot write ${scratch}: `) && !e.message.startsWith('TimeoutError'));
    });

    await t.test('timeout: a capture behind a busy page expires; 0.9 truncates to no limit', async () => {
      const cases = [
        [{ timeout: 250 }, 'TimeoutError: Timeout 250ms exceeded while screenshot'],
        [{ timeout: 0.9 }, null],
        [{ timeout: -1 }, null],
      ];
      for (const [options, message] of cases) {
        const started = requested('/busy');
        const busy = page.evaluate(busyScript('/busy', 1200));
        await started;
        if (message) {
          await assert.rejects(page.screenshot(options), { message });
        } else {
          assert.strictEqual(magic(await page.screenshot(options)), PNG);
        }
        assert.strictEqual(await busy, 1);
      }
    });

    await t.test('screenshotElement captures the one match and refuses two', async () => {
      const shot = decodePng(await page.screenshotElement('#solo'));
      assert.deepStrictEqual([shot.width, shot.height], [33, 17]);
      await assert.rejects(page.screenshotElement('button'),
        { message: 'strict mode violation: selector "button" resolved to 2 elements' });
    });

    await t.test('pdf: paper sizes from format, width and height', async () => {
      const cases = [
        [[], [612, 792]],
        [[null], [612, 792]],
        [[{ format: 'A4' }], [595, 842]],
        [[{ format: 'a4', width: '2in' }], [595, 842]],
        [[{ width: '5in' }], [360, 792]],
        [[{ width: 480 }], [360, 792]],
        [[{ width: '480', height: '5IN' }], [360, 360]],
        [[{ width: '12.7cm', height: '127mm', margin: { top: 10, left: '0.1in' } }], [360, 360]],
        [[{ landscape: true, format: 'Letter' }], [792, 612]],
      ];
      for (const [args, size] of cases) {
        const pdf = await page.pdf(...args);
        assert.strictEqual(pdf.subarray(0, 5).toString('latin1'), '%PDF-', JSON.stringify(args));
        const boxes = mediaBoxes(pdf);
        assert.ok(boxes.length >= 1, JSON.stringify(args));
        // The browser rounds the paper to its own units: a point either way.
        assert.ok(Math.abs(boxes[0][0] - size[0]) <= 1 && Math.abs(boxes[0][1] - size[1]) <= 1,
          `${JSON.stringify(args)}: ${boxes[0]}`);
      }
    });

    await t.test('pdf: errors, the text alone for rejections; path holds the bytes', async () => {
      await assert.rejects(page.pdf({ margin: { top: '1 inch' } }),
        { message: 'invalid argument "pdf size":  cannot parse numeric portion of "1 inch"' });
      await assert.rejects(page.pdf({ format: 'B9' }), (e) => !/^(TimeoutError|TargetClosedError)/.test(e.message));
      assert.throws(() => page.pdf({ width: true }), / on PdfOptions\.width$/);
      assert.throws(() => page.pdf({ margin: { left: null } }), / on PdfMarginOptions\.left on PdfOptions\.margin$/);
      assert.throws(() => page.pdf({ scale: '1' }), / on PdfOptions\.scale$/);
      const file = path.join(scratch, 'pdf', 'out.pdf');
      const pdf = await page.pdf({ path: file });
      assert.ok(fs.readFileSync(file).equals(pdf));
    });
    await t.test('setContent replaces the document and waits for its load', async () => {
      const other = await context.newPage();
      await other.setContent(`<title>Set</title><p id="x">hi</p><img src="${server.url('/doc')}">`);
      assert.deepStrictEqual(await other.evaluate('[document.title, document.getElementById("x").textContent, document.readyState]'),
        ['Set', 'hi', 'complete']);
      await other.setContent('');
      assert.strictEqual(await other.evaluate('document.body ? document.body.innerHTML : ""'), '');
      assert.throws(() => other.setContent(5), { message: 'Failed to convert JavaScript value `5` into string' });
      await other.close();
    });

    await t.test('text snapshots: the object form, ariaSnapshot as its full text, tracks and depth', async () => {
      const other = await context.newPage();
      const buttons = Array.from({ length: 11 }, (_, i) => `<button>b${i}</button>`).join('');
      await other.setContent(`<title>Snap</title><h1>Top</h1><ul><li><a href="/x">deep <b>link</b></a></li></ul>${buttons}`);
      for (const options of [undefined, null, {}, { depth: 2 }, { depth: -1 }]) {
        const snapshot = await other.snapshotForAI(options);
        assert.deepStrictEqual(Object.keys(snapshot), ['full', 'refMap'], JSON.stringify(options));
        assert.strictEqual(await other.ariaSnapshot(options), snapshot.full, JSON.stringify(options));
      }
      const whole = await other.snapshotForAI();
      assert.match(whole.full, /^### Page\n- URL: about:blank\n- Title: Snap\n/);
      assert.match(whole.full, /### Snapshot\n- heading "Top" \[ref=e\d+\] \[level=1\]/);
      const keys = Object.keys(whole.refMap);
      assert.ok(keys.length >= 12, keys.join());
      assert.deepStrictEqual(keys, [...keys].sort(), 'keys in ascending byte order');
      for (const key of keys) {
        assert.ok(whole.full.includes(`[ref=${key}]`), key);
        assert.ok(Number.isInteger(whole.refMap[key]), key);
      }
      // A negative depth is no limit; a small one cuts the tree.
      assert.strictEqual(await other.ariaSnapshot({ depth: -3 }), whole.full);
      assert.notStrictEqual(await other.ariaSnapshot({ depth: 1 }), whole.full);
      // A track shows what changed since its previous snapshot.
      assert.ok(!('incremental' in await other.snapshotForAI({ track: 'edits' })));
      await other.evaluate('document.body.append(Object.assign(document.createElement("button"), {textContent: "added"}))');
      const changed = await other.snapshotForAI({ track: 'edits' });
      assert.match(changed.incremental, /button "added"/);
      assert.throws(() => other.snapshotForAI({ depth: '1' }), / on SnapshotForAiOptions\.depth$/);
      assert.throws(() => other.ariaSnapshot({ track: 5 }), / on SnapshotForAiOptions\.track$/);
      await other.close();
    });

    await t.test('markdown of the page, and hideHighlight with and without a highlight', async () => {
      const other = await context.newPage();
      await other.goto(server.url('/doc'));
      assert.strictEqual(await other.markdown(), '# Heading\n\nSome **bold** text.\n[link](/x)');
      assert.strictEqual(await other.hideHighlight(), undefined, 'nothing highlighted, no engine needed');
      const count = () => other.evaluate('document.documentElement.querySelectorAll("*").length');
      const before = await count();
      await other.mainFrame().locator('h1').highlight();
      assert.ok(await count() > before, 'the highlight overlay is in the page');
      assert.strictEqual(await other.hideHighlight(), undefined);
      assert.strictEqual(await count(), before);
      await other.close();
    });
  });
}
