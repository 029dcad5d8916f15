// Chromium <-> C++ agent interop: node interop.mjs SCENARIO --agent PATH,
// inside tools/netns-run. Scenarios: channels, mdns, passive, fingerprint,
// late-answer, channel-churn, vanish, relay-udp, relay-tcp, relay-tls, no-ice.
import {
  Agent, agentPath, assert, killBrowserProcesses, launchBrowser, log, mungeFingerprint, sleep, startTurn,
  stripCandidates,
} from './lib.mjs';

const DEFAULT_CHANNELS = [['ctrl'], ['screen'], ['file']];

// Offers from the page, answers from the agent; both sides reach connected.
async function connect(page, agent, { cfg = {}, agentCfg = {}, channels = DEFAULT_CHANNELS, munge = (s) => s, answerDelay = 0 } = {}) {
  const offer = await page.evaluate(([cfg, ch]) => T.offer('pc', cfg, ch), [cfg, channels]);
  assert(/a=candidate:/.test(offer) || cfg.iceTransportPolicy === 'relay', 'offer has candidates');
  agent.send({ cmd: 'offer', sdp: munge(offer), ...agentCfg });
  const ans = await agent.waitFor((e) => e.ev === 'answer' || e.ev === 'error', 15000, 'answer');
  assert(ans.ev === 'answer', 'agent answered: ' + (ans.error || ''));
  assert(ans.gathered, 'agent gathering complete');
  assert(/a=end-of-candidates/.test(ans.sdp), 'answer has a=end-of-candidates');
  assert(/a=candidate:/.test(ans.sdp), 'answer has candidates');
  assert(/a=fingerprint:sha-256 /.test(ans.sdp), 'answer has a sha-256 fingerprint');
  assert(/a=max-message-size:262144/.test(ans.sdp), 'answer has max-message-size');
  if (answerDelay) {
    log('the console applies the answer in', answerDelay, 'ms');
    await sleep(answerDelay);
    const st = agent.events.filter((e) => e.ev === 'state').map((e) => e.state);
    log('agent states meanwhile:', st.join(' '));
  }
  await page.evaluate((sdp) => T.answer('pc', sdp), ans.sdp);
  return { offer, answer: ans.sdp };
}

async function connectedBoth(page, agent) {
  const st = await agent.waitFor((e) => e.ev === 'state' && (e.state === 'connected' || e.state === 'failed'), 20000, 'connected');
  assert(st.state === 'connected', 'agent connected');
  const bs = await page.evaluate(() => T.waitState('pc', ['connected', 'failed'], 15000));
  assert(bs === 'connected', 'browser connected (' + bs + ')');
  return st;
}

async function checkEcho(page, label, kinds) {
  const r = await page.evaluate(([l, k]) => T.echo('pc', l, k), [label, kinds]);
  r.forEach((x, i) => assert(x === 'ok', `${label} echo ${JSON.stringify(kinds[i]).slice(0, 40)}: ${x}`));
}

const scenarios = {
  // Channels open, messages of every kind round-trip, ordering and partial reliability.
  async channels() {
    const agent = new Agent(agentPath());
    const { browser, page } = await launchBrowser();
    try {
      const channels = [
        ['ctrl'], ['screen'], ['file'],
        ['unordered', { ordered: false }],
        ['rexmit0', { ordered: false, maxRetransmits: 0 }],
        ['lifetime', { maxPacketLifeTime: 2000 }],
      ];
      await connect(page, agent, { channels, agentCfg: { hostAddresses: ['10.77.0.1'] } });
      const st = await connectedBoth(page, agent);
      log('agent pair', JSON.stringify(st.pair));
      assert(st.pair && st.pair.localType === 'host' && st.pair.remoteType === 'host', 'host/host pair');
      assert(st.pair.local.startsWith('10.77.0.1:'), 'local address restricted to 10.77.0.1');
      const bp = await page.evaluate(() => T.selectedPair('pc'));
      log('browser pair', JSON.stringify(bp));
      assert(await page.evaluate(() => T.waitOpen('pc', 10000)), 'all channels open in the browser');
      for (const [l] of channels) await agent.waitFor((e) => e.ev === 'channel' && e.label === l, 5000, 'channel ' + l);
      await checkEcho(page, 'ctrl', [['text', 'hello'], ['text', 'čćžšđ €'], ['bin', 1], ['bin', 1000], ['text', ''], ['bin', 0]]);
      await checkEcho(page, 'screen', [['bin', 61444], ['bin', 262144]]);
      await checkEcho(page, 'file', [['text', 'x'.repeat(262144)], ['bin', 100000]]);
      // Ordered: echoes in order.
      const got = await page.evaluate(() => T.burst('pc', 'ctrl', 300));
      assert(got.length === 300, 'ctrl burst: all 300 echoes (' + got.length + ')');
      assert(got.every((m, i) => m === 'm' + i), 'ctrl burst in order');
      // Unordered and partially reliable channels work.
      for (const l of ['unordered', 'rexmit0', 'lifetime']) {
        const g = await page.evaluate((l) => T.burst('pc', l, 50, 5000), l);
        const set = new Set(g);
        assert(set.size === 50 || (l === 'rexmit0' && set.size >= 45), `${l}: echoes ${set.size}/50`);
        await checkEcho(page, l, [['text', 'ping-' + l], ['bin', 2000]]);
      }
      // Close from inside the agent's message callback.
      await page.evaluate(() => T.send('pc', 'ctrl', 'close-pc'));
      await agent.waitFor((e) => e.ev === 'closedInCallback', 5000, 'close in callback');
      await agent.waitFor((e) => e.ev === 'state' && e.state === 'closed', 5000, 'closed state');
      assert(await page.evaluate(() => T.waitChannelsClosed('pc', 10000)), 'browser channels closed after the agent closed');
      const s = await agent.status();
      assert(s.state === 'closed', 'agent state closed');
      const ex = await agent.exit();
      assert(ex.code === 0, 'agent exits cleanly ' + JSON.stringify(ex));
    } finally {
      await browser.close();
      agent.proc.kill();
    }
  },

  // Chromium's default: host candidates hidden behind mDNS names; the agent
  // ignores them and learns the peer-reflexive address from the checks.
  async mdns() {
    const agent = new Agent(agentPath());
    const { browser, page } = await launchBrowser({ mdns: true });
    try {
      const { offer } = await connect(page, agent);
      log('offer candidates:', offer.split('\r\n').filter((l) => l.startsWith('a=candidate')).join(' | '));
      const st = await connectedBoth(page, agent);
      log('agent pair', JSON.stringify(st.pair));
      assert(st.pair && st.pair.localType === 'host', 'local host candidate');
      assert(await page.evaluate(() => T.waitOpen('pc', 10000)), 'channels open');
      await checkEcho(page, 'ctrl', [['text', 'hi'], ['bin', 5000]]);
      await page.evaluate(() => T.close('pc'));
      await agent.waitFor((e) => e.ev === 'close' && e.label === 'ctrl', 10000, 'ctrl closed by the browser');
      const ex = await agent.exit();
      assert(ex.code === 0, 'agent exits cleanly');
    } finally {
      await browser.close();
      agent.proc.kill();
    }
  },

  // The offer as the agent sees it says a=setup:active: the agent is the DTLS server.
  async passive() {
    const agent = new Agent(agentPath());
    const { browser, page } = await launchBrowser();
    try {
      const { answer } = await connect(page, agent, { munge: (s) => s.replace(/a=setup:actpass/g, 'a=setup:active') });
      assert(/a=setup:passive/.test(answer), 'answer is a=setup:passive');
      await connectedBoth(page, agent);
      assert(await page.evaluate(() => T.waitOpen('pc', 10000)), 'channels open');
      await checkEcho(page, 'screen', [['text', 'hi'], ['bin', 262144]]);
      const ex = await agent.exit();
      assert(ex.code === 0, 'agent exits cleanly');
    } finally {
      await browser.close();
      agent.proc.kill();
    }
  },

  // A fingerprint in the offer that is not the browser's: the agent fails.
  async fingerprint() {
    const agent = new Agent(agentPath());
    const { browser, page } = await launchBrowser();
    try {
      await connect(page, agent, { munge: mungeFingerprint });
      const st = await agent.waitFor((e) => e.ev === 'state' && (e.state === 'connected' || e.state === 'failed'), 20000, 'failed');
      assert(st.state === 'failed', 'agent state failed, not ' + st.state);
      assert(!agent.events.some((e) => e.ev === 'open' || e.ev === 'channel'), 'no channel opened');
      const bs = await page.evaluate(() => T.waitState('pc', ['connected', 'failed'], 15000));
      log('browser state', bs);
      assert(bs !== 'connected', 'browser not connected');
      const ex = await agent.exit();
      assert(ex.code === 0, 'agent exits cleanly');
    } finally {
      await browser.close();
      agent.proc.kill();
    }
  },

  // A console that applies the answer only 20 s after the agent sent it: the
  // agent's checks have gone unanswered meanwhile, and it still connects.
  async 'late-answer'() {
    const agent = new Agent(agentPath());
    const { browser, page } = await launchBrowser();
    try {
      await connect(page, agent, { answerDelay: 20000 });
      assert(!agent.events.some((e) => e.ev === 'state' && e.state === 'failed'), 'agent not failed while waiting');
      await connectedBoth(page, agent);
      assert(await page.evaluate(() => T.waitOpen('pc', 10000)), 'channels open');
      await checkEcho(page, 'ctrl', [['text', 'late'], ['bin', 5000]]);
      const ex = await agent.exit();
      assert(ex.code === 0, 'agent exits cleanly');
    } finally {
      await browser.close();
      agent.proc.kill();
    }
  },

  // A console that opens and closes channels without end, with labels of
  // 65,000 bytes and then of a few, and holds more open than the agent
  // takes: the agent refuses what is over its bounds, lets closed channels
  // go, and ctrl keeps working.
  async 'channel-churn'() {
    const agent = new Agent(agentPath());
    const { browser, page } = await launchBrowser();
    try {
      await connect(page, agent, { channels: [['ctrl']] });
      await connectedBoth(page, agent);
      assert(await page.evaluate(() => T.waitOpen('pc', 10000)), 'ctrl open');
      const before = await agent.status();
      const rounds = 300;
      const hugeClosed = await page.evaluate((n) => T.churn('pc', n, 65000), rounds);
      assert(hugeClosed === rounds, `channels with 65,000-byte labels closed: ${hugeClosed}/${rounds}`);
      assert(!agent.events.some((e) => e.ev === 'channel' && e.label.length > 1024), 'no long label taken');
      await checkEcho(page, 'ctrl', [['text', 'after long labels'], ['bin', 5000]]);
      const shortClosed = await page.evaluate((n) => T.churn('pc', n, 8), rounds);
      assert(shortClosed === rounds, `short-label channels closed: ${shortClosed}/${rounds}`);
      const taken = agent.events.filter((e) => e.ev === 'channel' && e.label !== 'ctrl').length;
      assert(taken === rounds, `short-label channels taken: ${taken}/${rounds}`);
      // ctrl and fifteen more may be open at once.
      const open = await page.evaluate(() => T.hold('pc', 20, 1500));
      assert(open === 15, `channels held open at once besides ctrl: ${open}`);
      await checkEcho(page, 'ctrl', [['text', 'after the churn'], ['bin', 5000]]);
      // The echo agent lets go of closed channels: once the held ones have
      // closed, the stack holds nothing but ctrl.
      let after = await agent.status();
      for (let i = 0; i < 50 && after.channelsAlive !== 1; i++) {
        await sleep(200);
        after = await agent.status();
      }
      assert(after.channelsAlive === 1, `channels the stack still holds: ${after.channelsAlive}`);
      log(`agent memory: ${before.rssKb} kB before, ${after.rssKb} kB after`);
      assert((agent.log.match(/odbijen/g) || []).length === 1, 'one log line for the refusals: ' + agent.log);
      const ex = await agent.exit();
      assert(ex.code === 0, 'agent exits cleanly');
    } finally {
      await browser.close();
      agent.proc.kill();
    }
  },

  // The browser disappears without a word: ICE consent runs out, the agent fails.
  async vanish() {
    const agent = new Agent(agentPath());
    const { browser, page } = await launchBrowser();
    try {
      await connect(page, agent);
      await connectedBoth(page, agent);
      assert(await page.evaluate(() => T.waitOpen('pc', 10000)), 'channels open');
      const t0 = Date.now();
      assert(killBrowserProcesses() > 0, 'browser killed');
      const st = await agent.waitFor((e) => e.ev === 'state' && e.state !== 'connected' && e.state !== 'connecting' &&
                                       agent.events.indexOf(e) > 0, 45000, 'state after the browser vanished');
      log('agent state', st.state, 'after', Date.now() - t0, 'ms');
      const f = await agent.waitFor((e) => e.ev === 'state' && e.state === 'failed', 45000, 'failed');
      assert(f.state === 'failed', 'agent failed');
      const ex = await agent.exit();
      assert(ex.code === 0, 'agent exits cleanly');
    } finally {
      await browser.close().catch(() => {});
      agent.proc.kill();
    }
  },

  'relay-udp': () => relay({ browser: (t) => turnServer(t, 'udp'), agent: (t) => turnServer(t, 'udp'), bytes: 262144 }),
  'relay-tcp': () => relay({ browser: (t) => turnServer(t, 'tcp'), agent: (t) => turnServer(t, 'tcp'), bytes: 262144 }),

  // The agent allocates its relay over TLS (turns:) on a port that takes
  // nothing but TLS, the browser over UDP. The agent's only host address is
  // one that the TURN server does not relay to, so the data goes through the
  // agent's relay too. An agent that does not trust the server's certificate
  // gets no relay, says why, and still finishes gathering.
  'relay-tls': () =>
    relay({
      tls: true,
      browser: (t) => turnServer(t, 'udp'),
      agent: (t) => ({ urls: [`turns:10.77.0.1:${t.tlsPort}`], username: 'u', credential: 'p' }),
      hostAddresses: ['127.0.0.1'],
      localRelay: true,
      bytes: 100000,
      text: 'over turns',
      offerHasRelay: false,
      untrusted: true,
    }),

  // No usable candidates and the browser gone: never connected, clean exit.
  async 'no-ice'() {
    const agent = new Agent(agentPath());
    const { browser, page } = await launchBrowser();
    try {
      const offer = await page.evaluate(() => T.offer('pc', {}, [['ctrl']]));
      await page.evaluate(() => T.close('pc'));
      agent.send({ cmd: 'offer', sdp: stripCandidates(offer) });
      const ans = await agent.waitFor((e) => e.ev === 'answer' || e.ev === 'error', 15000, 'answer');
      assert(ans.ev === 'answer', 'answered');
      await sleep(8000);
      const s = await agent.status();
      assert(s.state !== 'connected', 'agent not connected: ' + s.state);
      assert(!agent.events.some((e) => e.ev === 'state' && e.state === 'connected'), 'never connected');
      // An offer without ICE credentials fails with a clear error.
      const bad = new Agent(agentPath());
      bad.send({ cmd: 'offer', sdp: offer.replace(/a=ice-ufrag:.*\r\n/g, '') });
      const err = await bad.waitFor((e) => e.ev === 'error' || e.ev === 'answer', 5000, 'error');
      assert(err.ev === 'error' && /ice-ufrag/.test(err.error), 'offer without ice-ufrag refused: ' + err.error);
      await bad.exit();
      const t0 = Date.now();
      const ex = await agent.exit();
      assert(ex.code === 0, 'agent exits cleanly');
      log('exit took', Date.now() - t0, 'ms');
    } finally {
      await browser.close();
      agent.proc.kill();
    }
  },
};

function turnServer(turn, transport) {
  return { urls: [`turn:10.77.0.1:${turn.port}?transport=${transport}`], username: 'u', credential: 'p' };
}

// The browser relays only; the agent allocates through its own TURN server entry.
async function relay({ tls = false, browser: browserServer, agent: agentServer, bytes, text = 'over turn', offerHasRelay = true,
  untrusted = false, hostAddresses, localRelay = false }) {
  const turn = await startTurn('10.77.0.1', tls ? { tls: true } : undefined);
  // The server's certificate is the one trusted certificate of the agent.
  const trust = tls ? { env: { SSL_CERT_FILE: turn.certFile, SSL_CERT_DIR: '/nonexistent' } } : {};
  const agent = new Agent(agentPath(), trust);
  const { browser, page } = await launchBrowser();
  try {
    if (untrusted) {
      const other = new Agent(agentPath(), { env: { SSL_CERT_FILE: '/nonexistent', SSL_CERT_DIR: '/nonexistent' } });
      const offer = await page.evaluate((cfg) => T.offer('other', cfg, [['ctrl']]),
        { iceServers: [browserServer(turn)], iceTransportPolicy: 'relay' });
      other.send({ cmd: 'offer', sdp: offer, iceServers: [agentServer(turn)] });
      const ans = await other.waitFor((e) => e.ev === 'answer' || e.ev === 'error', 15000, 'answer');
      assert(ans.ev === 'answer' && !/typ relay/.test(ans.sdp), 'no relay through an untrusted server');
      assert(ans.gathered, 'gathering complete without the untrusted server');
      assert(/TURN poslužitelj turns:.*certifikat poslužitelja nije valjan/.test(other.log),
        'the untrusted certificate is logged: ' + other.log);
      await other.exit();
      await page.evaluate(() => T.close('other'));
    }
    const { offer } = await connect(page, agent, {
      cfg: { iceServers: [browserServer(turn)], iceTransportPolicy: 'relay' },
      agentCfg: { iceServers: [agentServer(turn)], hostAddresses },
    });
    if (offerHasRelay) assert(/typ relay/.test(offer), 'browser offer has relay candidates');
    const ans = agent.events.find((e) => e.ev === 'answer');
    assert(/typ relay/.test(ans.sdp), 'agent answer has a relay candidate');
    const st = await connectedBoth(page, agent);
    log('agent pair', JSON.stringify(st.pair));
    assert(st.pair && (st.pair.localType === 'relay' || st.pair.remoteType === 'relay'), 'relayed pair');
    if (localRelay) assert(st.pair.localType === 'relay', "the agent's own relay carries the data");
    assert(await page.evaluate(() => T.waitOpen('pc', 10000)), 'channels open');
    await checkEcho(page, 'ctrl', [['text', text], ['bin', bytes]]);
    const ex = await agent.exit();
    assert(ex.code === 0, 'agent exits cleanly');
  } catch (e) {
    log('turn output:\n' + turn.output().slice(-3000));
    throw e;
  } finally {
    await browser.close();
    agent.proc.kill();
    turn.stop();
  }
}

const name = process.argv[2];
if (!scenarios[name]) {
  console.error('usage: interop.mjs ' + Object.keys(scenarios).join('|') + ' --agent PATH');
  process.exit(2);
}
const watchdog = setTimeout(() => {
  log('FAIL: time-out');
  process.exit(1);
}, 170000);
try {
  await scenarios[name]();
  log('PASS', name);
  clearTimeout(watchdog);
  process.exit(0);
} catch (e) {
  log('FAIL', name, e.stack || e);
  process.exit(1);
}
