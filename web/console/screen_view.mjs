// The remote picture: the screen channel's messages drawn on the canvas, the
// canvas fitted into its view, and the viewport and the codecs that this
// console decodes told to the agent ("cfg").
//
// Picture size messages are handled here; the rest goes to the decoders,
// one per codec, each an object
//   {codec, kind, handle(msg, surface), reset()}
// codec: the name offered to the agent, in the order of the list;
// kind: the kind of screen message it takes (screen_format.mjs);
// handle: draws the message, through surface.draw so that everything is
// drawn in arrival order, once per animation frame (draw_queue.mjs); reset
// (optional): a new session begins.
// surface: {canvas, ctx, draw(ready, paint, drop), countTile(), countFrame(),
// requestFull(), refuseCodec(codec)}; refuseCodec stops offering a codec
// that this browser turned out not to decode, for the rest of the session.
//
// Writes to `state` (window.zevrin): size, frames, tiles, screenError,
// codecs (the codecs offered), drawn (paints of the canvas); calls
// state.onDrawn(), when set, after each paint (for measurements).
import { createDrawQueue } from "./draw_queue.mjs";
import { parseScreenMessage } from "./screen_format.mjs";

const kViewportDelayMs = 250;

export function attachScreenView(conn, { state: z, canvas, view, decoders }) {
  const ctx = canvas.getContext("2d");
  const refused = new Set();
  const queue = createDrawQueue({
    onFlush() {
      z.drawn = (z.drawn || 0) + 1;
      if (typeof z.onDrawn === "function") z.onDrawn();
    },
  });
  const surface = {
    canvas: canvas,
    ctx: ctx,
    draw: queue.add,
    requestFull() {
      conn.sendCtrl({ t: "full" });
    },
    refuseCodec(codec) {
      refused.add(codec);
      z.codecs = offered();
      conn.sendCtrl({ t: "cfg", codecs: z.codecs });
    },
    countTile() {
      z.tiles++;
    },
    countFrame() {
      z.frames++;
    },
  };
  const byKind = new Map(decoders.map((d) => [d.kind, d]));
  const offered = () => decoders.map((d) => d.codec).filter((c) => !refused.has(c));

  function onScreen(message) {
    const msg = parseScreenMessage(message);
    if (msg.error) z.screenError = msg.error;
    if (msg.kind === "size") {
      surface.draw(null, () => {
        canvas.width = msg.w;
        canvas.height = msg.h;
        z.size = { w: msg.w, h: msg.h };
        fit();
      });
      return;
    }
    // Kinds without a decoder (H.264 while only "jpeg" is offered) are dropped.
    const decoder = byKind.get(msg.kind);
    if (decoder) decoder.handle(msg, surface);
  }

  function fit() {
    const w = canvas.width;
    const h = canvas.height;
    if (!w || !h) return;
    const s = Math.min(view.clientWidth / w, view.clientHeight / h);
    canvas.style.width = Math.floor(w * s) + "px";
    canvas.style.height = Math.floor(h * s) + "px";
  }

  // The largest picture worth sending, in device pixels.
  function sendViewport() {
    const r = window.devicePixelRatio || 1;
    z.codecs = offered();
    conn.sendCtrl({
      t: "cfg",
      maxw: Math.max(1, Math.round(view.clientWidth * r)),
      maxh: Math.max(1, Math.round(view.clientHeight * r)),
      codecs: z.codecs,
    });
  }

  let resizeTimer = 0;
  window.addEventListener("resize", () => {
    fit();
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(sendViewport, kViewportDelayMs);
  });

  conn.on("start", () => {
    Object.assign(z, { frames: 0, tiles: 0, size: null, screenError: null });
    queue.clear();
    refused.clear();
    for (const d of decoders) if (d.reset) d.reset();
  });
  conn.on("open", sendViewport);
  conn.on("screen", onScreen);
}
