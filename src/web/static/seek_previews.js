// The seek previews: while the pointer is on the player's time bar (or drags along it, with a
// mouse, a pen or a finger), a small picture of that moment of the video floats above the
// controls. The pictures come from the track named by this script's data-track attribute: a
// WebVTT track whose cues name a sheet and a rectangle in it ("…/1.jpg#xywh=240,0,240,135"),
// drawn as a crop of the sheet. The browser's own controls stay as they are: the overlay never
// takes a pointer event, so clicks, drags, touch and the keyboard reach them unchanged. It needs
// only the video's duration, so it works alike for a file played directly and a converted one.
(() => {
  const script = document.currentScript;
  const video = document.getElementById("video");
  if (!script || !video || !script.dataset.track) return;
  const trackURL = new URL(script.dataset.track, location.href);
  // The strip along the player's bottom edge that holds the controls' time bar, and the bar's
  // distance from the player's sides, as Chromium and Firefox draw them.
  const kBarBand = 48;
  const kInset = 12;
  // Tiles are laid out 10×10 on each sheet.
  const kGrid = 10;

  let cues = [];
  const seconds = (text) => text.split(":").reduce((sum, part) => sum * 60 + Number(part), 0);
  const parse = (text) => {
    const out = [];
    for (const block of text.replace(/\r\n?/g, "\n").split(/\n{2,}/)) {
      const lines = block.split("\n");
      const at = lines.findIndex((line) => line.includes("-->"));
      if (at < 0 || at + 1 >= lines.length) continue;
      const [start, end] = lines[at].split("-->").map((t) => seconds(t.trim().split(/\s+/)[0]));
      const m = /^(.+)#xywh=(\d+),(\d+),(\d+),(\d+)$/.exec(lines[at + 1].trim());
      if (!m || !(end > start)) continue;
      out.push({ start, end, url: new URL(m[1], trackURL).href, x: +m[2], y: +m[3], w: +m[4], h: +m[5] });
    }
    return out;
  };

  const box = document.createElement("div");
  box.className = "seek-preview";
  box.setAttribute("aria-hidden", "true");
  const picture = document.createElement("div");
  picture.className = "seek-preview-picture";
  const label = document.createElement("span");
  label.className = "seek-preview-time";
  box.append(picture, label);
  // Styles through the object model: the page's policy lets no inline style attribute apply.
  Object.assign(box.style, {
    position: "absolute", zIndex: "15", display: "none", pointerEvents: "none", padding: "3px",
    gap: "3px", justifyItems: "center", background: "rgba(0, 0, 0, .82)", borderRadius: "6px",
    border: "1px solid rgba(255, 255, 255, .28)", boxShadow: "0 8px 24px rgba(0, 0, 0, .5)",
  });
  Object.assign(picture.style, { backgroundRepeat: "no-repeat", borderRadius: "3px", backgroundColor: "#000" });
  Object.assign(label.style, { color: "#fff", font: "600 12px/1.2 system-ui, sans-serif", fontVariantNumeric: "tabular-nums" });
  const frame = video.parentElement;
  if (getComputedStyle(frame).position === "static") frame.style.position = "relative";
  frame.append(box);

  const duration = () => {
    if (Number.isFinite(video.duration) && video.duration > 0) return video.duration;
    return cues.length ? cues[cues.length - 1].end : 0;
  };
  const cueAt = (time) => {
    let low = 0;
    let high = cues.length - 1;
    while (low <= high) {
      const mid = (low + high) >> 1;
      if (time < cues[mid].start) high = mid - 1;
      else if (time >= cues[mid].end) low = mid + 1;
      else return cues[mid];
    }
    return time >= 0 && cues.length && time >= cues[cues.length - 1].start ? cues[cues.length - 1] : null;
  };
  const clock = (t) => {
    const s = Math.floor(t);
    const h = Math.floor(s / 3600);
    const mm = String(Math.floor(s / 60) % 60);
    const ss = String(s % 60).padStart(2, "0");
    return h > 0 ? `${h}:${mm.padStart(2, "0")}:${ss}` : `${mm}:${ss}`;
  };
  const hide = () => { box.style.display = "none"; };
  // The picture for the pointer at `clientX`.
  const show = (clientX) => {
    const r = video.getBoundingClientRect();
    const span = r.width - 2 * kInset;
    const total = duration();
    if (span <= 0 || !cues.length || !(total > 0)) return hide();
    const share = Math.min(1, Math.max(0, (clientX - r.left - kInset) / span));
    const time = share * total;
    const cue = cueAt(time);
    if (!cue) return hide();
    // At most 45 % of the player's width, so that it fits a phone's narrow player.
    const scale = Math.min(1, (r.width * 0.45) / cue.w);
    const w = Math.round(cue.w * scale);
    const h = Math.round(cue.h * scale);
    Object.assign(picture.style, {
      width: `${w}px`, height: `${h}px`, backgroundImage: `url("${cue.url}")`,
      backgroundSize: `${cue.w * kGrid * scale}px ${cue.h * kGrid * scale}px`,
      backgroundPosition: `${-cue.x * scale}px ${-cue.y * scale}px`,
    });
    picture.dataset.sheet = cue.url;
    picture.dataset.xywh = `${cue.x},${cue.y},${cue.w},${cue.h}`;
    label.textContent = clock(time);
    box.style.display = "grid";
    const f = frame.getBoundingClientRect();
    const outer = w + 8;
    const left = Math.min(Math.max(clientX - outer / 2, r.left + 4), r.right - outer - 4) - f.left;
    box.style.left = `${Math.round(left)}px`;
    box.style.bottom = `${Math.round(f.bottom - r.bottom + kBarBand + 6)}px`;
  };
  const onBar = (clientY) => {
    const r = video.getBoundingClientRect();
    return clientY >= r.bottom - kBarBand && clientY <= r.bottom;
  };

  let dragging = false;
  video.addEventListener("pointermove", (e) => {
    if (dragging || onBar(e.clientY)) show(e.clientX);
    else hide();
  });
  video.addEventListener("pointerdown", (e) => {
    dragging = onBar(e.clientY);
    if (dragging) show(e.clientX);
  });
  const release = () => {
    dragging = false;
    hide();
  };
  for (const type of ["pointerup", "pointercancel", "pointerleave"]) video.addEventListener(type, release);
  // A finger on the bar may hand its moves to the controls' scrolling; the touches still tell
  // where it is. Passive: the controls' own handling is never held up or prevented.
  video.addEventListener("touchmove", (e) => {
    const touch = e.touches[0];
    if (touch && (dragging || onBar(touch.clientY))) show(touch.clientX);
  }, { passive: true });
  video.addEventListener("touchend", release, { passive: true });
  // Seeking with the keyboard shows the picture of where it went, for a moment.
  let keyAt = 0;
  let keyTimer = 0;
  document.addEventListener("keydown", () => { keyAt = performance.now(); });
  video.addEventListener("seeking", () => {
    if (dragging || performance.now() - keyAt > 500) return;
    const r = video.getBoundingClientRect();
    const total = duration();
    if (!(total > 0)) return;
    show(r.left + kInset + (r.width - 2 * kInset) * (video.currentTime / total));
    clearTimeout(keyTimer);
    keyTimer = setTimeout(hide, 1200);
  });

  fetch(trackURL, { credentials: "same-origin" })
    .then((reply) => (reply.ok ? reply.text() : ""))
    .then((text) => {
      cues = parse(text).sort((a, b) => a.start - b.start);
      // The first sheet is fetched now, so that the first picture shows at once.
      if (cues.length) new Image().src = cues[0].url;
    })
    .catch(() => {});
})();
