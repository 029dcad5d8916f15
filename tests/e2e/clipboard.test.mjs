// The clipboard between the console in Chromium and the demo agent: the
// paste box's text and the browser's clipboard land in the demo computer's
// clipboard, a copy there (Ctrl+C on the demo computer copies the text last
// typed) reaches the console's panel, and no text comes back to where it
// came from.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openConsole, startStack } from "./lib.mjs";

// The agent's log line for a text written to the demo clipboard.
function written(text) {
  const quoted = JSON.stringify(text).replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return new RegExp(`DEMO: međuspremnik ${quoted} \\(${[...text].length} znakova\\)$`);
}

describe("clipboard", () => {
  let stack, signal, agent, browser, page;
  before(async () => {
    stack = await startStack();
    ({ signal, agent, browser } = stack);
    page = await openConsole(browser, signal, agent, { technician: "Ana" });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: signal.page });
    await page.waitForSelector("#clip-panel:not([hidden])", { timeout: 20000 });
  });
  after(() => stack?.stop());

  // Types text on the demo computer (a paste on the canvas) and presses Ctrl+C there.
  async function copyOnComputer(text) {
    const from = agent.lines.length;
    await page.evaluate((t) => {
      const dt = new DataTransfer();
      dt.setData("text/plain", t);
      const c = document.getElementById("screen");
      c.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    }, text);
    await page.focus("#screen");
    await page.keyboard.press("Control+KeyC");
    await agent.waitFor(/DEMO: kopiran tekst /, 10000, from);
  }

  test("the paste box's text reaches the demo clipboard, a copy there the console", async () => {
    const from = agent.lines.length;
    const sent = "Zdravo, Đuro! 😀 𝄞 <&> \"x\"";
    await page.fill("#clip-local", sent);
    await page.click("#clip-send");
    await agent.waitFor(written(sent), 10000, from);
    assert.match(await page.textContent("#clip-note"), /Poslano/);

    const copied = "s računala ✓ 中文 🎉";
    await copyOnComputer(copied);
    await page.waitForFunction((t) => window.zevrin.clip === t, copied, { timeout: 10000 });
    assert.equal(await page.inputValue("#clip-remote"), copied);
    // The console's own text did not come back before it.
    assert.equal(await page.evaluate(() => window.zevrin.clips), 1);
  });

  test("a text the technician sent is not sent back when the computer copies it again", async () => {
    const from = agent.lines.length;
    const sent = "isti tekst ⚙";
    await page.fill("#clip-local", sent);
    await page.click("#clip-send");
    await agent.waitFor(written(sent), 10000, from);
    const before = await page.evaluate(() => window.zevrin.clips);
    await copyOnComputer(sent);
    await copyOnComputer("drugi tekst");
    await page.waitForFunction((t) => window.zevrin.clip === t, "drugi tekst", { timeout: 10000 });
    assert.equal(await page.evaluate(() => window.zevrin.clips), before + 1);
  });

  test("the technician's own clipboard goes over through the browser's clipboard API", async () => {
    const from = agent.lines.length;
    const mine = "iz preglednika 📋";
    await page.bringToFront();
    await page.evaluate((t) => navigator.clipboard.writeText(t), mine);
    await page.click("#clip-read");
    await agent.waitFor(written(mine), 10000, from);
    assert.equal(await page.inputValue("#clip-local"), mine);

    // The computer's text lands on the technician's clipboard while the page has the focus.
    const copied = "natrag u preglednik ✓";
    await copyOnComputer(copied);
    await page.waitForFunction((t) => window.zevrin.clip === t, copied, { timeout: 10000 });
    await page.waitForFunction(async (t) => (await navigator.clipboard.readText()) === t, copied, { timeout: 5000 });
  });
});
