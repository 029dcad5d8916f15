// The screen of the demo agent in the console: the picture, input drawn into
// it, the viewport, monitor choice and resolution changes with their restore.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openConsole, startAgent, startStack } from "./lib.mjs";

// Pixels of the console's canvas, as [r, g, b].
async function pixel(page, x, y) {
  return page.evaluate(([x, y]) => {
    const c = document.getElementById("screen");
    const d = c.getContext("2d").getImageData(x, y, 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [x, y]);
}

function near(got, want, tol = 40) {
  return got.every((v, i) => Math.abs(v - want[i]) <= tol);
}

async function waitPixel(page, x, y, want, what, timeout = 10000) {
  const end = Date.now() + timeout;
  let got;
  while (Date.now() < end) {
    got = await pixel(page, x, y);
    if (near(got, want)) return got;
    await page.waitForTimeout(100);
  }
  assert.fail(`${what}: pixel (${x},${y}) is ${got}, want about ${want}`);
}

async function ready(page) {
  await page.waitForFunction(() => window.zevrin.info && window.zevrin.frames > 0, null, { timeout: 20000 });
}

// Full size, whole picture.
async function unscaled(page, w = 1280, h = 720) {
  await page.evaluate(() => {
    window.zevrin.sendCtrl({ t: "cfg", maxw: 0, maxh: 0 });
    window.zevrin.sendCtrl({ t: "full" });
  });
  await page.waitForFunction(([w, h]) => window.zevrin.size && window.zevrin.size.w === w && window.zevrin.size.h === h, [w, h], { timeout: 10000 });
}

const green = [0, 255, 0];

describe("demo screen", () => {
  let stack, dir, signal, agent, browser;
  before(async () => {
    stack = await startStack();
    ({ dir, signal, agent, browser } = stack);
  });
  after(async () => {
    stack.agent = agent;  // restarted by a test
    await stack?.stop();
  });

  test("the picture, the key bar and the scaled pointer", async () => {
    const page = await openConsole(browser, signal, agent);
    await ready(page);
    await unscaled(page);
    // Chromium decodes H.264, so the console offers it and gets it.
    assert.equal(await page.evaluate(() => window.zevrin.codec), "h264");
    // A white grid line, the gradient, the moving block in the middle rows.
    await waitPixel(page, 300, 250, [255, 255, 255], "grid line");
    await waitPixel(page, 250, 250, [Math.floor((250 * 255) / 1280), Math.floor((250 * 255) / 720), 80], "gradient");
    const block = await page.evaluate(() => {
      const d = document.getElementById("screen").getContext("2d").getImageData(0, 360, 1280, 1).data;
      let n = 0;
      for (let x = 0; x < 1280; x++) if (Math.abs(d[4 * x] - 250) < 40 && Math.abs(d[4 * x + 1] - 200) < 40 && d[4 * x + 2] < 60) n++;
      return n;
    });
    assert.ok(block >= 60, `moving block: ${block} pixels in row 360`);

    // Each key press lengthens the green bar (rows 10-30) by 8 pixels.
    await waitPixel(page, 14, 20, [Math.floor((14 * 255) / 1280), Math.floor((20 * 255) / 720), 80], "no key yet");
    await page.evaluate(() => {
      for (let i = 0; i < 3; i++) {
        window.zevrin.sendCtrl({ t: "k", c: "KeyA", d: true });
        window.zevrin.sendCtrl({ t: "k", c: "KeyA", d: false });
      }
    });
    await waitPixel(page, 10 + 24 - 3, 20, green, "third key");
    assert.ok(!near(await pixel(page, 10 + 24 + 3, 20), green), "bar longer than three keys");

    // A 640 x 360 viewport: the 1280 x 720 monitor comes at half size, and a
    // pointer move lands on the matching monitor pixel (drawn as a black cross).
    await page.evaluate(() => window.zevrin.sendCtrl({ t: "cfg", maxw: 640, maxh: 360 }));
    await page.waitForFunction(() => window.zevrin.size.w === 640 && window.zevrin.size.h === 360, null, { timeout: 10000 });
    await page.evaluate(() => window.zevrin.sendCtrl({ t: "m", x: 400, y: 300 }));
    await waitPixel(page, 400, 300 - 5, [0, 0, 0], "pointer cross (vertical bar)");
    await waitPixel(page, 400 - 5, 300, [0, 0, 0], "pointer cross (horizontal bar)");
    await page.close();
  });

  test("resolution of monitor 2: change, refusal, restore at the end of the session", async () => {
    const restoreFile = path.join(dir, "resolution-restore.json");
    const from = agent.lines.length;
    const page = await openConsole(browser, signal, agent);
    await ready(page);
    await page.evaluate(() => window.zevrin.sendCtrl({ t: "cfg", maxw: 0, maxh: 0, display: 1 }));
    await page.waitForFunction(() => window.zevrin.current === 1 && window.zevrin.size && window.zevrin.size.w === 800, null, { timeout: 10000 });
    const d2 = await page.evaluate(() => window.zevrin.displays[1]);
    assert.deepEqual(d2, { i: 1, w: 800, h: 600, primary: false, name: "DEMO2", modes: [{ w: 800, h: 600 }, { w: 640, h: 480 }] });

    await page.evaluate(() => window.zevrin.sendCtrl({ t: "res", display: 1, w: 1024, h: 768 }));
    await page.waitForFunction(() => window.zevrin.lastMsg, null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => window.zevrin.lastMsg), "Rezolucija: monitor 2 ne podržava 1024x768");
    assert.ok(!existsSync(restoreFile));

    await page.evaluate(() => window.zevrin.sendCtrl({ t: "res", display: 1, w: 640, h: 480 }));
    await page.waitForFunction(() => window.zevrin.displays[1].changed === true && window.zevrin.displays[1].w === 640, null, { timeout: 10000 });
    await page.waitForFunction(() => window.zevrin.size.w === 640 && window.zevrin.size.h === 480, null, { timeout: 10000 });
    assert.equal(readFileSync(restoreFile, "utf8"), '[\n  "DEMO2"\n]');
    await agent.waitFor(/Mijenjam rezoluciju monitora 2: 800x600 -> 640x480 \(do kraja sesije\)/, 5000, from);

    await page.evaluate(() => window.zevrin.disconnect());
    await agent.waitFor(/Kraj sesije: vraćam izvornu rezoluciju DEMO2/, 20000, from);
    await agent.waitFor(/DEMO: rezolucija DEMO2 -> 0x0/, 5000, from);
    assert.ok(!existsSync(restoreFile));
    await page.close();
  });

  test("a killed agent restores a changed resolution at its next start", async () => {
    const page = await openConsole(browser, signal, agent);
    await ready(page);
    await page.evaluate(() => window.zevrin.sendCtrl({ t: "res", display: 1, w: 640, h: 480 }));
    const restoreFile = path.join(dir, "resolution-restore.json");
    await page.waitForFunction(() => window.zevrin.displays && window.zevrin.displays[1].changed === true, null, { timeout: 10000 });
    assert.ok(existsSync(restoreFile));
    await agent.stop();
    await page.close();
    agent = await startAgent(dir, signal.url);
    await agent.waitFor(/Vraćam izvornu rezoluciju DEMO2 \(ostala od prošlog pokretanja\)/, 5000);
    assert.ok(!existsSync(restoreFile));
  });
});

describe("view only", () => {
  let stack, signal, agent, browser;
  before(async () => {
    stack = await startStack({ agentArgs: ["-no-input"] });
    ({ signal, agent, browser } = stack);
  });
  after(() => stack?.stop());

  test("keys have no effect while cfg and full still work", async () => {
    await agent.waitFor(/Samo gledanje \(-no-input\): udaljeni miš i tipkovnica su isključeni\./);
    const page = await openConsole(browser, signal, agent);
    await ready(page);
    assert.deepEqual(await page.evaluate(() => window.zevrin.info.caps), ["h264"]);
    await unscaled(page);
    await page.evaluate(() => {
      for (let i = 0; i < 3; i++) window.zevrin.sendCtrl({ t: "k", c: "KeyA", d: true });
      window.zevrin.sendCtrl({ t: "full" });
    });
    await page.waitForTimeout(1000);
    const frames = await page.evaluate(() => window.zevrin.frames);
    await page.evaluate(() => window.zevrin.sendCtrl({ t: "full" }));
    await page.waitForFunction((f) => window.zevrin.frames > f, frames, { timeout: 5000 });
    assert.ok(!near(await pixel(page, 14, 20), green), "a key reached the demo screen");
    await page.close();
  });
});
