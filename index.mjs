// The ES module entry: every name of the add-on as a named export, and the
// add-on itself as the default export. Node cannot list the names of a native
// add-on's exports for an `import`, so they are written out here; the package's
// tests check that they match the add-on's.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const kestrune = require('./index.js');

export default kestrune;
export const {
  webkit, firefox, chromium, dumpRttStats, installFirefox, installChromium, installSystemDeps,
  getBrowserCacheDir, findInstalledFirefox, findInstalledChromium, installChromiumWithDeps,
  findInstalledHeadlessShell, installChromiumHeadlessShell,
  Browser, BrowserContext, BrowserType, Codegen, ConsoleMessage, Dialog, Disposable, Download,
  ElementHandle, FileChooser, Frame, FrameLocator,
  HttpClient, HttpResponse, JsHandle, Keyboard, Locator, Mouse, Page, Request, Response, Route,
  Touchscreen, Video, WebError, WebSocket,
} = kestrune;
