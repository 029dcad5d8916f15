// A technician's browser for the agent process tests: headless Chromium
// offers a peer connection with a "ctrl" channel and talks over standard
// input and output, one line per event.
//   out: OFFER <sdp as a JSON string>    the offer, with all its candidates
//   in:  ANSWER <sdp as a JSON string>   the agent's answer
//   out: OPEN                            "ctrl" is open
//   out: CTRL <text>                     a message from the agent on "ctrl"
//   in:  SEND <text>                     a message for the agent on "ctrl"
//   out: CLOSED                          "ctrl" closed
//   in:  SENDMANY <n> <text>             n messages on "ctrl", each "#" in text
//                                        replaced by the message's number
//   out: SENT <n>                        all n are handed to the channel
//   in:  OPENCH <label>                  a further channel with that label
//   out: CHOPEN <label> <k>              the k-th further channel is open,
//        CHDATA <label> <k>              brought its first message,
//        CHCLOSED <label> <k>            closed
//   in:  CHURN <label> <n>               n channels opened and closed, one by one
//   out: CHURNED <n>
//   in:  AWAIT <tag> <k> <m>             m more messages on the k-th further
//   out: AWAITED <tag>                   channel came (other commands go on)
// The browser ends when standard input does.
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.ZEVRIN_SOURCE_DIR || path.resolve(here, '../..');
const require = createRequire(path.join(sourceDir, 'tests/e2e/package.json'));
const { chromium } = require('playwright-core');

const say = (line) => process.stdout.write(line + '\n');

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
    '--disable-features=WebRtcHideLocalIpsWithMdns'],
});
const page = await browser.newPage();
await page.exposeFunction('say', say);
await page.goto('about:blank');
const offer = await page.evaluate(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const ctrl = pc.createDataChannel('ctrl');
  ctrl.onopen = () => window.say('OPEN');
  ctrl.onclose = () => window.say('CLOSED');
  ctrl.onmessage = (e) => window.say('CTRL ' + e.data);
  window.tech = { pc, ctrl };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
    setTimeout(resolve, 10000);
  });
  return pc.localDescription.sdp;
});
say('OFFER ' + JSON.stringify(offer));

const input = readline.createInterface({ input: process.stdin });
for await (const line of input) {
  if (line.startsWith('ANSWER ')) {
    const sdp = JSON.parse(line.slice(7));
    await page.evaluate((s) => window.tech.pc.setRemoteDescription({ type: 'answer', sdp: s }), sdp);
  } else if (line.startsWith('SEND ')) {
    await page.evaluate((t) => window.tech.ctrl.send(t), line.slice(5));
  } else if (line.startsWith('SENDMANY ')) {
    const rest = line.slice(9);
    const n = parseInt(rest);
    const text = rest.slice(rest.indexOf(' ') + 1);
    await page.evaluate(([n, t]) => {
      for (let i = 0; i < n; i++) window.tech.ctrl.send(t.replaceAll('#', String(i)));
    }, [n, text]);
    say('SENT ' + n);
  } else if (line.startsWith('OPENCH ')) {
    await page.evaluate((label) => {
      const k = (window.tech.further = (window.tech.further || 0) + 1);
      const ch = window.tech.pc.createDataChannel(label);
      ch.binaryType = 'arraybuffer';
      const counts = (window.tech.counts = window.tech.counts || {});
      counts[k] = 0;
      ch.onopen = () => window.say(`CHOPEN ${label} ${k}`);
      ch.onclose = () => window.say(`CHCLOSED ${label} ${k}`);
      ch.onmessage = () => {
        if (counts[k]++ === 0) window.say(`CHDATA ${label} ${k}`);
      };
    }, line.slice(7));
  } else if (line.startsWith('CHURN ')) {
    const [label, n] = line.slice(6).split(' ');
    await page.evaluate(async ([label, n]) => {
      for (let i = 0; i < n; i++) {
        const ch = window.tech.pc.createDataChannel(label);
        await new Promise((done) => {
          ch.onopen = done;
          ch.onclose = done;
        });
        ch.close();
      }
    }, [label, parseInt(n)]);
    say('CHURNED ' + n);
  } else if (line.startsWith('AWAIT ')) {
    const [tag, k, m] = line.slice(6).split(' ');
    page.evaluate(([tag, k, m]) => {
      const counts = window.tech.counts || {};
      const until = (counts[k] || 0) + m;
      const check = () => ((counts[k] || 0) >= until ? window.say('AWAITED ' + tag) : setTimeout(check, 20));
      check();
    }, [tag, parseInt(k), parseInt(m)]).catch(() => {});
  }
}
await browser.close();
