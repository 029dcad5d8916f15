// The picture's drawing queue: what the decoders hand over is drawn in the
// order it arrived, and all that is ready is drawn together in the next
// animation frame, so that a frame of many tiles costs the page one paint.
// Decoding goes on meanwhile off the main thread (the browser's image
// decoder, VideoDecoder).
//
//   add(ready, paint, drop)  ready: a promise (or a value) of what to draw.
//                            Once it has settled and everything added before
//                            has been drawn, paint(value) runs in an animation
//                            frame; a rejected ready paints nothing. drop(value)
//                            (optional) releases a value that clear() threw away.
//   clear()                  forgets everything not yet drawn (a new session).
//
// A page that is hidden gets no animation frames; a timer then draws instead.
// No DOM here: the frame and timer functions are given, so node can run it.

const kFallbackMs = 100;

export function createDrawQueue({
  onFlush = () => {},
  requestFrame = (fn) => requestAnimationFrame(fn),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (t) => clearTimeout(t),
} = {}) {
  let items = [];
  let scheduled = false;
  let timer = null;
  let epoch = 0; // bumps with clear, so values that settle later are dropped

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    const run = () => {
      if (!scheduled) return;
      scheduled = false;
      clearTimer(timer);
      timer = null;
      flush();
    };
    requestFrame(run);
    timer = setTimer(run, kFallbackMs);
  }

  function flush() {
    let painted = 0;
    while (items.length > 0 && items[0].settled) {
      const it = items.shift();
      if (it.ok) it.paint(it.value);
      painted++;
    }
    if (painted > 0) onFlush(painted);
  }

  function add(ready, paint, drop) {
    const it = { settled: false, ok: false, value: undefined, paint, drop };
    const mine = epoch;
    items.push(it);
    Promise.resolve(ready).then(
      (v) => {
        if (mine !== epoch) {
          if (drop) drop(v);
          return;
        }
        it.ok = true;
        it.value = v;
        it.settled = true;
        schedule();
      },
      () => {
        if (mine !== epoch) return;
        it.settled = true;
        schedule();
      },
    );
  }

  function clear() {
    epoch++;
    for (const it of items) if (it.ok && it.drop) it.drop(it.value);
    items = [];
  }

  return { add, clear, pending: () => items.length };
}
