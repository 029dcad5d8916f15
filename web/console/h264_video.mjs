// The "h264" codec of the screen channel, decoded by the browser's WebCodecs
// VideoDecoder (Chromium decodes H.264 there on a secure context, such as the
// console served from http://127.0.0.1 or over https). A decoder of the
// picture view (screen_view.mjs); h264Supported() tells whether to offer it.
//
// The fragments of an access unit (type 3) are joined up to the last one and
// decoded as one chunk, a key chunk when the agent flagged the unit as an IDR
// picture. The decoder is configured from the sequence parameter set of the
// first key unit (Annex B, no description) and again when a later one names
// another profile or level. Units that depend on an earlier picture are
// dropped until a key unit has been decoded. After a decoder error the
// decoder is made anew and a key frame is asked for ("full"); after
// kMaxFailures errors in a row without a picture in between, the console
// stops offering H.264 and the agent goes on with JPEG.
//
// Decoded pictures are drawn at (0, 0) through the drawing queue; of those
// ready for the same animation frame only the newest is drawn.
//
// Writes to `state` (window.zevrin), when given: h264 = {units, keys,
// decoded, drawn, errors, keyRequests, lastError, decodeMs, paintMs}; the
// last two are the milliseconds of the newest picture from its decode call
// to its picture, and of its drawing on the canvas (for measurements).
//
// No DOM at import time: node's tests load the pure parts (avcCodecString,
// createUnitJoiner) and drive h264Video with stand-ins.

export const kProbeConfig = {
  codec: "avc1.42E028", // Constrained Baseline, level 4.0 (1920 x 1080 at 30 fps)
  codedWidth: 1920,
  codedHeight: 1080,
  optimizeForLatency: true,
};
export const kMaxFailures = 3;
const kChunkMicros = 33333; // timestamps only order the chunks
const kProbeTimeoutMs = 3000;

// Whether this browser decodes the agent's H.264; a browser that does not
// answer within kProbeTimeoutMs is taken not to.
export async function h264Supported(VD = globalThis.VideoDecoder, timeoutMs = kProbeTimeoutMs) {
  if (!VD || typeof VD.isConfigSupported !== "function") return false;
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(false), timeoutMs)));
  try {
    const asked = Promise.resolve(VD.isConfigSupported(kProbeConfig)).then((r) => !!(r && r.supported));
    return await Promise.race([asked, late]);
  } catch (e) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

function hex2(n) {
  return n.toString(16).toUpperCase().padStart(2, "0");
}

// "avc1.PPCCLL" (profile, constraint flags, level) from the first sequence
// parameter set of an Annex B access unit; "" when it has none.
export function avcCodecString(unit) {
  for (let i = 0; i + 6 < unit.length; i++) {
    if (unit[i] !== 0 || unit[i + 1] !== 0 || unit[i + 2] !== 1) continue;
    if ((unit[i + 3] & 0x1f) === 7) return "avc1." + hex2(unit[i + 4]) + hex2(unit[i + 5]) + hex2(unit[i + 6]);
    i += 3; // on behind the type byte
  }
  return "";
}

// Joins the fragments of one access unit: push gives {key, data} on the
// last fragment, null before it.
export function createUnitJoiner() {
  let parts = [];
  let size = 0;
  let key = false;
  return {
    push(msg) {
      parts.push(msg.data);
      size += msg.data.length;
      key = key || msg.key;
      if (!msg.last) return null;
      let data = parts[0];
      if (parts.length > 1) {
        data = new Uint8Array(size);
        let off = 0;
        for (const p of parts) {
          data.set(p, off);
          off += p.length;
        }
      }
      const unit = { key, data };
      parts = [];
      size = 0;
      key = false;
      return unit;
    },
    reset() {
      parts = [];
      size = 0;
      key = false;
    },
  };
}

export function h264Video({
  state = null,
  VideoDecoder: VD = globalThis.VideoDecoder,
  EncodedVideoChunk: Chunk = globalThis.EncodedVideoChunk,
} = {}) {
  const joiner = createUnitJoiner();
  const fresh = () => ({
    units: 0,
    keys: 0,
    decoded: 0,
    drawn: 0,
    errors: 0,
    keyRequests: 0,
    lastError: null,
    decodeMs: 0,
    paintMs: 0,
  });
  const stats = fresh();
  const now = () => (globalThis.performance ? globalThis.performance.now() : Date.now());
  let dec = null;
  let codec = "";
  let needKey = true;
  let keyAsked = false;
  let failures = 0;
  let gaveUp = false;
  let pending = []; // {t, resolve, since} in decoding order
  let clock = 0;
  let newest = 0; // timestamp of the newest decoded picture
  let surface = null;

  function publish() {
    if (state) state.h264 = { ...stats };
  }
  publish();

  function askKey() {
    if (keyAsked || !surface) return;
    keyAsked = true;
    stats.keyRequests++;
    publish();
    surface.requestFull();
  }

  function dropDecoder() {
    if (dec && dec.state !== "closed") {
      try {
        dec.close();
      } catch (e) {}
    }
    dec = null;
    codec = "";
    for (const p of pending) p.resolve(null);
    pending = [];
  }

  function fail(err) {
    dropDecoder();
    needKey = true;
    keyAsked = false;
    failures++;
    stats.errors++;
    stats.lastError = String((err && err.message) || err);
    publish();
    if (failures >= kMaxFailures) {
      gaveUp = true;
      if (surface) surface.refuseCodec("h264");
    } else {
      askKey();
    }
  }

  function make(c) {
    const mine = new VD({
      output(frame) {
        if (dec !== mine) {
          frame.close();
          return;
        }
        failures = 0;
        stats.decoded++;
        newest = Math.max(newest, frame.timestamp);
        // Units the decoder gave no picture for end here too.
        while (pending.length > 0 && pending[0].t < frame.timestamp) pending.shift().resolve(null);
        if (pending.length > 0 && pending[0].t === frame.timestamp) {
          const p = pending.shift();
          stats.decodeMs = now() - p.since;
          p.resolve(frame);
        } else frame.close();
        publish();
      },
      error(e) {
        if (dec === mine) fail(e);
      },
    });
    dec = mine;
    codec = c;
    dec.configure({ codec: c, optimizeForLatency: true, hardwareAcceleration: "no-preference" });
  }

  function paint(frame) {
    // A newer picture is ready as well: it is drawn instead.
    if (frame.timestamp < newest) {
      frame.close();
      return;
    }
    const start = now();
    surface.ctx.drawImage(frame, 0, 0);
    frame.close();
    stats.paintMs = now() - start;
    stats.drawn++;
    publish();
    surface.countFrame();
  }

  return {
    codec: "h264",
    kind: "h264",
    handle(msg, s) {
      surface = s;
      if (gaveUp) return;
      const unit = joiner.push(msg);
      if (!unit) return;
      stats.units++;
      if (unit.key) {
        stats.keys++;
        keyAsked = false;
        const c = avcCodecString(unit.data);
        if (c && (!dec || c !== codec)) {
          dropDecoder();
          try {
            make(c);
          } catch (e) {
            fail(e);
            return;
          }
        }
      }
      publish();
      if (!dec || (needKey && !unit.key)) {
        askKey();
        return;
      }
      needKey = false;
      const t = (clock += kChunkMicros);
      let resolve;
      const ready = new Promise((r) => (resolve = r));
      pending.push({ t, resolve, since: now() });
      try {
        dec.decode(new Chunk({ type: unit.key ? "key" : "delta", timestamp: t, data: unit.data }));
      } catch (e) {
        fail(e);
        return;
      }
      s.draw(ready, (frame) => frame && paint(frame), (frame) => frame && frame.close());
    },
    reset() {
      dropDecoder();
      joiner.reset();
      needKey = true;
      keyAsked = false;
      failures = 0;
      gaveUp = false;
      newest = 0;
      Object.assign(stats, fresh());
      publish();
    },
  };
}
