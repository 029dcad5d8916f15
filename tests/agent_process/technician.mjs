// A technician's browser for the agent process tests: headless Chromium
// offers a peer connection with a "ctrl" channel and talks over standard
// input and output, one line per event.
//   out: OFFER <sdp as a JSON string>    the offer, with all its candidates
//   in:  ANSWER <sdp as a JSON string>   the agent's answer
//   out: OPEN                            "ctrl" is open
//   out: CTRL <text>                     a message from the agent on "ctrl"
//   in:  SEND <text>                     a message for the agent on "ctrl"
//   out: CLOSED                          "ctrl" closed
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
  }
}
await browser.close();
