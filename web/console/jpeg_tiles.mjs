// The "jpeg" codec of the screen channel: every tile of a tiles message is
// decoded by the browser at once, all in parallel, and drawn at its place in
// the order the tiles arrived. A decoder of the picture view (screen_view.mjs).

export function jpegTiles() {
  return {
    codec: "jpeg",
    kind: "tiles",
    handle(msg, surface) {
      const tiles = msg.tiles.map((t) => ({
        x: t.x,
        y: t.y,
        bitmap: createImageBitmap(new Blob([t.data], { type: "image/jpeg" })).catch(() => null),
      }));
      surface.queue(async () => {
        for (const t of tiles) {
          const bmp = await t.bitmap;
          if (!bmp) continue;
          surface.ctx.drawImage(bmp, t.x, t.y);
          bmp.close();
          surface.countTile();
        }
        surface.countFrame();
      });
    },
  };
}
