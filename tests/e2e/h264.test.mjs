// H.264 from the agent to the console in headless Chromium: the console
// offers it when WebCodecs decodes it, draws the decoded pictures close to
// the source, gets a key frame after "full", asks for one after a decoder
// error and goes back to JPEG when decoding keeps failing; a console
// without a decoder gets JPEG. On the demo platform and on an X11 desktop.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  Proc, bin, cleanup, launchBrowser, openConsole, startAgentWith, startSignal, startStack, startXvfb, tempDir,
} from "./lib.mjs";

// Full size and a complete picture; resolves once the picture has that size.
async function unscaled(page, w, h) {
  await page.evaluate(() => {
    window.zevrin.sendCtrl({ t: "cfg", maxw: 0, maxh: 0 });
    window.zevrin.sendCtrl({ t: "full" });
  });
  await page.waitForFunction(([w, h]) => window.zevrin.size && window.zevrin.size.w === w && window.zevrin.size.h === h, [w, h], { timeout: 10000 });
}

// Waits until the page has drawn `more` further H.264 pictures.
async function morePictures(page, more = 3) {
  const from = await page.evaluate(() => window.zevrin.h264.drawn);
  await page.waitForFunction(([f, n]) => window.zevrin.h264.drawn >= f + n, [from, more], { timeout: 10000 });
}

// How far the canvas is from the expected picture over the rows that `rows`
// keeps: the mean absolute difference per channel, the share of channel
// values more than `far` steps off, and the worst pixel. expected(x, y) and
// rows(y) are given as source text, since they run in the page.
async function distance(page, expected, rows, far) {
  return page.evaluate(
    ([exp, keep, far]) => {
      const expected = new Function("x", "y", "W", "H", exp);
      const rows = new Function("y", "W", "H", keep);
      const c = document.getElementById("screen");
      const W = c.width, H = c.height;
      const d = c.getContext("2d").getImageData(0, 0, W, H).data;
      let sum = 0, n = 0, off = 0, worst = { d: -1 };
      for (let y = 0; y < H; y++) {
        if (!rows(y, W, H)) continue;
        for (let x = 0; x < W; x++) {
          const want = expected(x, y, W, H);
          if (!want) continue;
          for (let k = 0; k < 3; k++) {
            const diff = Math.abs(d[4 * (y * W + x) + k] - want[k]);
            sum += diff;
            n++;
            if (diff > far) off++;
            if (diff > worst.d) worst = { d: diff, x, y, got: Array.from(d.slice(4 * (y * W + x), 4 * (y * W + x) + 3)), want };
          }
        }
      }
      return { mean: sum / n, far: off / n, values: n, worst };
    },
    [expected, rows, far],
  );
}

describe("H.264 on the demo platform", () => {
  let stack, signal, agent, browser;
  before(async () => {
    stack = await startStack();
    ({ signal, agent, browser } = stack);
  });
  after(() => stack?.stop());

  // The demo's picture (platform/demo.cpp): a gradient with white lines
  // every 100 pixels. Rows with moving or input-driven parts are left out.
  const demoPicture = `
    if (x % 100 === 0 || y % 100 === 0) return [255, 255, 255];
    return [Math.floor((x * 255) / W), Math.floor((y * 255) / H), 80];`;
  const stillRows = `return (y >= 100 && y < H / 2 - 45) || (y >= H / 2 + 45 && y < H - 20);`;

  test("a console that decodes H.264 gets it and draws pictures close to the source", async () => {
    const page = await openConsole(browser, signal, agent);
    await page.waitForFunction(() => window.zevrin.codec === "h264" && window.zevrin.h264.drawn > 0, null, { timeout: 20000 });
    assert.deepEqual(await page.evaluate(() => window.zevrin.codecs), ["h264", "jpeg"]);
    assert.equal(await page.textContent("#codec"), "kodek: h264");
    await unscaled(page, 1280, 720);
    await morePictures(page);
    // Close means: a mean difference below 4 steps per channel and under
    // 1.5 % of the values more than 40 steps off; those are the pixels of the
    // one-pixel white lines, whose colour the halved chroma resolution mixes
    // with the gradient's (measured: a mean of 2.3 to 2.8 and 0.7 to 0.8 %,
    // for H.264 and for JPEG alike).
    const d = await distance(page, demoPicture, stillRows, 40);
    assert.ok(d.mean < 4 && d.far < 0.015, `distance ${JSON.stringify(d)}`);
    const h = await page.evaluate(() => window.zevrin.h264);
    assert.equal(h.errors, 0, JSON.stringify(h));
    await page.close();
  });

  test("a key frame arrives after full", async () => {
    const page = await openConsole(browser, signal, agent);
    await page.waitForFunction(() => window.zevrin.codec === "h264" && window.zevrin.h264.drawn > 0, null, { timeout: 20000 });
    // The moving block keeps pictures coming; they depend on the one before
    // (key pictures come at the start and with each new picture size).
    await page.waitForFunction(() => window.zevrin.h264.units - window.zevrin.h264.keys >= 5, null, { timeout: 10000 });
    const before = await page.evaluate(() => window.zevrin.h264);
    await page.evaluate(() => window.zevrin.sendCtrl({ t: "full" }));
    await page.waitForFunction((k) => window.zevrin.h264.keys > k, before.keys, { timeout: 5000 });
    await morePictures(page, 2);
    assert.equal(await page.evaluate(() => window.zevrin.h264.errors), 0);
    await page.close();
  });

  // Without VideoDecoder the console offers JPEG only; its tiles are decoded
  // by ImageDecoder, or without that by createImageBitmap.
  for (const { name, init } of [
    { name: "without VideoDecoder", init: () => delete window.VideoDecoder },
    { name: "without WebCodecs", init: () => delete window.VideoDecoder && delete window.ImageDecoder },
  ]) {
    test(`a console ${name} gets JPEG and draws it close to the source`, async () => {
      const page = await openConsole(browser, signal, agent, { init });
      await page.waitForFunction(() => window.zevrin.codec && window.zevrin.tiles > 0, null, { timeout: 20000 });
      const z = await page.evaluate(() => ({ codec: window.zevrin.codec, codecs: window.zevrin.codecs, h264: window.zevrin.h264 }));
      assert.deepEqual(z, { codec: "jpeg", codecs: ["jpeg"], h264: undefined });
      await unscaled(page, 1280, 720);
      // The complete frame after the new size may still be on its way.
      const deadline = Date.now() + 10000;
      let d;
      do {
        d = await distance(page, demoPicture, stillRows, 40);
        if (d.mean < 4 && d.far < 0.015) break;
        await page.waitForTimeout(100);
      } while (Date.now() < deadline);
      assert.ok(d.mean < 4 && d.far < 0.015, `distance ${JSON.stringify(d)}`);
      await page.close();
    });
  }

  test("a decoder that fails asks for key frames, then the console goes back to JPEG", async () => {
    // A decoder that reports an error for every unit it gets.
    const page = await openConsole(browser, signal, agent, {
      init: () => {
        const Real = window.VideoDecoder;
        window.VideoDecoder = class extends Real {
          constructor(init) {
            super({ output: (f) => f.close(), error: () => {} });
            this.onFail = init.error;
          }
          decode() {
            setTimeout(() => this.onFail(new DOMException("kvar", "EncodingError")), 0);
          }
        };
        window.VideoDecoder.isConfigSupported = (c) => Real.isConfigSupported(c);
      },
    });
    await page.waitForFunction(() => window.zevrin.h264 && window.zevrin.h264.errors >= 3, null, { timeout: 20000 });
    await page.waitForFunction(() => window.zevrin.codec === "jpeg" && window.zevrin.tiles > 0, null, { timeout: 10000 });
    const z = await page.evaluate(() => ({ codecs: window.zevrin.codecs, h264: window.zevrin.h264 }));
    assert.deepEqual(z.codecs, ["jpeg"]);
    // One key frame asked for after each error but the last.
    assert.equal(z.h264.keyRequests >= 2, true, JSON.stringify(z.h264));
    assert.equal(z.h264.drawn, 0);
    assert.match(z.h264.lastError, /kvar/);
    await page.close();
  });
});

describe("H.264 from an X11 desktop", () => {
  const W = 1280;
  const H = 720;
  let dir, xvfb, win, signal, agent, browser;
  before(async () => {
    dir = tempDir();
    xvfb = await startXvfb(W, H);
    win = new Proc(bin("zevrin-x11-window"), [], { env: { DISPLAY: xvfb.display } });
    await win.waitFor(new RegExp(`^ready ${W} ${H}$`), 10000);
    signal = await startSignal(dir);
    agent = await startAgentWith([], dir, signal.url, { DISPLAY: xvfb.display });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    await signal?.stop();
    await win?.stop();
    await xvfb?.stop();
    cleanup(dir);
  });

  // zevrin-x11-window's quarters, turned on by `turns`; 8 pixels on either
  // side of the borders between them are left out (chroma of 2 x 2 pixels and
  // the filtering of block edges blur them).
  const quarters = (turns) => `
    const colours = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0]];
    if (Math.abs(x - W / 2) < 8 || Math.abs(y - H / 2) < 8) return null;
    const q = (y < H / 2 ? 0 : 2) + (x < W / 2 ? 0 : 1);
    return colours[(q + ${turns}) % 4];`;
  const allRows = "return true;";

  test("the X screen as H.264, then a change of the screen", async () => {
    const page = await openConsole(browser, signal, agent);
    await page.waitForFunction(() => window.zevrin.codec === "h264" && window.zevrin.h264.drawn > 0, null, { timeout: 20000 });
    await unscaled(page, W, H);
    // Every pixel within 30 steps per channel of its quarter's colour.
    const waitFor = async (turns) => {
      const deadline = Date.now() + 10000;
      let d;
      do {
        d = await distance(page, quarters(turns), allRows, 30);
        if (d.far === 0) return d;
        await page.waitForTimeout(100);
      } while (Date.now() < deadline);
      return d;
    };
    let d = await waitFor(0);
    assert.equal(d.far, 0, `distance ${JSON.stringify(d)}`);

    // The space bar makes the window turn its colours by one quarter.
    const from = win.lines.length;
    await page.focus("#screen");
    await page.keyboard.press("Space");
    await win.waitFor(/^drawn 1$/, 10000, from);
    d = await waitFor(1);
    assert.equal(d.far, 0, `distance ${JSON.stringify(d)}`);
    const h = await page.evaluate(() => window.zevrin.h264);
    assert.equal(h.errors, 0, JSON.stringify(h));
    assert.equal(await page.evaluate(() => window.zevrin.codec), "h264");
    await page.close();
  });
});
