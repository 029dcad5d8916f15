// The remote picture: the screen channel's messages drawn on the canvas, the
// canvas fitted into its view, and the viewport and the codecs that this
// console decodes told to the agent ("cfg").
//
// Picture size messages are handled here; the rest goes to the decoders,
// one per codec, each an object
//   {codec, kind, handle(msg, surface), reset()}
// codec: the name offered to the agent, in the order of the list;
// kind: the kind of screen message it takes (screen_format.mjs);
// handle: draws the message, through surface.queue so that everything is
// drawn in arrival order; reset (optional): a new session begins.
// surface: {canvas, ctx, queue(step), countTile(), countFrame()}.
//
// Writes to `state` (window.zevrin): size, frames, tiles, screenError.
import { parseScreenMessage } from "./screen_format.mjs";

const kViewportDelayMs = 250;

export function attachScreenView(conn, { state: z, canvas, view, decoders }) {
  const ctx = canvas.getContext("2d");
  let chain = Promise.resolve();
  const surface = {
    canvas: canvas,
    ctx: ctx,
    queue(step) {
      chain = chain.then(step);
    },
    countTile() {
      z.tiles++;
    },
    countFrame() {
      z.frames++;
    },
  };
  const byKind = new Map(decoders.map((d) => [d.kind, d]));

  function onScreen(message) {
    const msg = parseScreenMessage(message);
    if (msg.error) z.screenError = msg.error;
    if (msg.kind === "size") {
      surface.queue(() => {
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
    conn.sendCtrl({
      t: "cfg",
      maxw: Math.max(1, Math.round(view.clientWidth * r)),
      maxh: Math.max(1, Math.round(view.clientHeight * r)),
      codecs: decoders.map((d) => d.codec),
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
    for (const d of decoders) if (d.reset) d.reset();
  });
  conn.on("open", sendViewport);
  conn.on("screen", onScreen);
}
