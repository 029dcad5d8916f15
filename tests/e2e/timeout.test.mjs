// A console whose ICE never completes: the agent gives up 45 s after its answer.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openConsole, startStack } from "./lib.mjs";

let stack, signal, agent, browser;
before(async () => {
  // Relay only, through a TURN server that does not exist: the console has no
  // candidate at all, and the agent none that the console could reach.
  const ice = JSON.stringify([{ urls: ["turn:10.77.0.1:9?transport=udp"], username: "u", credential: "p" }]);
  stack = await startStack({ signalArgs: ["-ice", ice] });
  ({ signal, agent, browser } = stack);
});
after(() => stack?.stop());

test("no connection within 45 s ends the session with a bye", { timeout: 120000 }, async () => {
  const page = await openConsole(browser, signal, agent, { query: "?relay=1" });
  const spojen = await agent.waitFor(/\*\*\* SPOJEN:/, 30000);
  const start = Date.now();
  await agent.waitFor(/\*\*\* ODSPOJEN: ID \+ lozinka – WebRTC veza nije uspostavljena na vrijeme/, 70000);
  const waited = (Date.now() - start) / 1000;
  assert.ok(waited > 35 && waited < 60, `ended after ${waited} s (${spojen})`);
  await page.waitForFunction(() => window.zevrin.byeError, null, { timeout: 10000 });
  assert.equal(await page.evaluate(() => window.zevrin.byeError), "WebRTC veza nije uspostavljena na vrijeme");
});
