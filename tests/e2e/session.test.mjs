// A technician's console in Chromium reaches the demo agent through the
// signalling server: authorisation, WebRTC set-up, the "info" message,
// relayed routes and the ends of a session.
import assert from "node:assert/strict";
import os from "node:os";
import { after, before, describe, test } from "node:test";
import { openConsole, startStack, startTurn } from "./lib.mjs";

describe("session", () => {
  let stack, signal, agent, browser;
  before(async () => {
    stack = await startStack({ agentArgs: ["-v"] });
    ({ signal, agent, browser } = stack);
  });
  after(() => stack?.stop());

  test("ID and password: info arrives and the agent logs the session", async () => {
    const from = agent.lines.length;
    const page = await openConsole(browser, signal, agent, { technician: "Ana" });
    await page.waitForFunction(() => window.zevrin.info, null, { timeout: 20000 });
    const info = await page.evaluate(() => window.zevrin.info);
    assert.equal(info.t, "info");
    assert.equal(info.name, os.hostname());
    assert.equal(info.os, "linux/amd64");
    assert.deepEqual(info.caps, ["h264", "clip", "file"]);
    await agent.waitFor(/\*\*\* SPOJEN: Ana \(ID \+ lozinka\) – sesija \S+ \*\*\*/, 5000, from);
    await agent.waitFor(/Sesija \S+: veza uspostavljena izravno \(P2P\)/, 5000, from);
    // Closing the page ends the session.
    await page.close();
    await agent.waitFor(/\*\*\* ODSPOJEN: Ana – .* \(trajanje \d+s\) \*\*\*/, 20000, from);
  });

  test("a wrong password is refused, and the sixth attempt hits the lock-out", async () => {
    const page = await openConsole(browser, signal, agent, { password: "pogresno" });
    await page.waitForFunction(() => window.zevrin.authError !== null, null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => window.zevrin.authError), "pogrešna lozinka");
    assert.match(await page.textContent("#status"), /pogrešna lozinka/);
    for (let i = 2; i <= 6; i++) {
      await page.evaluate(([id]) => window.zevrin.connect({ id, password: "pogresno" }), [agent.id]);
      await page.waitForFunction(() => window.zevrin.authError !== null, null, { timeout: 10000 });
    }
    assert.equal(await page.evaluate(() => window.zevrin.authError), "previše pogrešnih lozinki, pokušajte za minutu");
    await page.close();
  });
});

describe("routes and failures", () => {
  let turn, stack, signal, agent, browser;
  before(async () => {
    turn = await startTurn();
    const ice = JSON.stringify([{ urls: [turn.url + "?transport=udp"], username: turn.user, credential: turn.pass }]);
    stack = await startStack({ signalArgs: ["-ice", ice], agentArgs: ["-v"] });
    ({ signal, agent, browser } = stack);
  });
  after(async () => {
    await stack?.stop();
    await turn?.stop();
  });

  test("a relay-only console goes over the TURN relay", async () => {
    const from = agent.lines.length;
    const page = await openConsole(browser, signal, agent, { query: "?relay=1" });
    await page.waitForFunction(() => window.zevrin.info, null, { timeout: 20000 });
    await agent.waitFor(/Sesija \S+: veza uspostavljena preko TURN relaya/, 5000, from);
    // The technician's "bye" and the closing screen channel race each other.
    await page.evaluate(() => window.zevrin.disconnect());
    await agent.waitFor(/\*\*\* ODSPOJEN: ID \+ lozinka – (tehničar je prekinuo sesiju|kanal slike zatvoren)/, 20000, from);
  });

  test("an offer whose fingerprint is not the browser's fails the connection", async () => {
    const from = agent.lines.length;
    // The console's offer leaves with another certificate's fingerprint.
    const init = () => {
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        try {
          const m = JSON.parse(data);
          if (m.type === "offer") {
            m.sdp = m.sdp.replace(/a=fingerprint:sha-256 ([0-9A-F:]+)/, (all, fp) =>
              "a=fingerprint:sha-256 " + fp.split(":").map((b) => (b === "00" ? "11" : "00")).join(":"));
            data = JSON.stringify(m);
          }
        } catch (e) {}
        return send.call(this, data);
      };
    };
    const page = await openConsole(browser, signal, agent, { init });
    await agent.waitFor(/WebRTC: DTLS: otisak certifikata ne odgovara ponudi/, 30000, from);
    // The console sees the failed handshake too, and its "bye" can overtake
    // the agent's own end of the session on a busy machine.
    await agent.waitFor(/\*\*\* ODSPOJEN: ID \+ lozinka – (WebRTC veza nije uspjela|tehničar je prekinuo sesiju)/, 10000, from);
    assert.ok(!agent.lines.slice(from).some((l) => l.includes("Šaljem monitor")), "a picture left over a failed handshake");
    // The console ends too: by the agent's "bye", or by its own failed connection first.
    await page.waitForFunction(() => window.zevrin.state === "ended", null, { timeout: 20000 });
    await page.close();
  });
});
