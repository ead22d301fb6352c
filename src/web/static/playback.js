// How this browser can play a video, judged before it plays from the facts the server gives
// (GET /api/videos/{id}/playback) and the browser's own answers about each stream:
//   direct  the file as it is (/stream/{id}), when the browser plays its container, its
//           picture and the chosen sound;
//   remux   picture and sound copied into fragmented MP4 (HLS), when the browser plays both
//           there but not as the file;
//   audio   the picture copied, the chosen sound converted to AAC stereo, when the browser
//           shows the picture but cannot play the sound;
//   video   the picture converted, only while the server's convert_video is on;
//   none    nothing plays; `reason` says why.
// A picture or sound is judged by itself, never by the container alone: Chromium plays an
// H.264 + AAC Matroska file, but an H.264 + AC-3 one silently and an HEVC one black.
// A classic script: it defines the one global telvaroPlayback.
"use strict";

window.telvaroPlayback = (() => {
  const MP4 = "video/mp4";

  // "video/x-matroska; codecs="avc1.640029,ac-3"", or the type alone without codecs.
  const typeWith = (mime, codecs) =>
    codecs.length ? `${mime}; codecs="${codecs.join(",")}"` : mime;

  // Whether the browser plays a file of `mime` holding streams of all these codecs. An empty
  // codec string is a stream no browser plays.
  const playsFile = (browser, mime, codecs) =>
    !codecs.includes("") && browser.canPlayType(typeWith(mime, codecs)) !== "";

  // Whether a stream of `codec` plays from fragmented MP4 the way the player delivers it: the
  // browser's own HLS where it has one (which plays what its MP4 files may hold), else hls.js
  // through Media Source Extensions. Chromium tells the two apart: it plays MP3 from an MP4
  // file but refuses it in Media Source Extensions.
  const playsFragments = (browser, codec) =>
    codec !== "" &&
    (browser.nativeHls
      ? browser.canPlayType(typeWith(MP4, [codec])) !== ""
      : browser.isTypeSupported(typeWith(MP4, [codec])));

  // The two-letter code of a language as the settings write it ("de"; "de-AT" is "de").
  const shortCode = (language) => String(language || "").toLowerCase().split(/[-_]/)[0];

  // The track of the preferred language first, else the file's default track, else the
  // first; null for a file without sound.
  const chooseAudio = (tracks, preferred) => {
    if (!tracks.length) return null;
    const want = shortCode(preferred);
    if (want) {
      const spoken = tracks.filter(
        (t) => t.language_code === want || shortCode(t.language) === want);
      if (spoken.length) return spoken.find((t) => t.default) || spoken[0];
    }
    return tracks.find((t) => t.default) || tracks[0];
  };

  // decide(facts, browser[, preferredLanguage]) -> {mode, audio, reason}
  const decide = (facts, browser, preferred) => {
    const tracks = Array.isArray(facts.audio) ? facts.audio : [];
    const chosen = chooseAudio(tracks, preferred !== undefined ? preferred : facts.audio_language);
    // A file played as it is sounds with its default track (the first without one).
    const fileTrack = tracks.find((t) => t.default) || tracks[0] || null;
    const index = chosen ? chosen.index : null;
    const video = facts.video;
    const soundOf = (track) => (track ? [track.codecs] : []);
    const result = (mode, reason, track = chosen) =>
      ({ mode, audio: track ? track.index : null, reason });

    if (!video) {
      // Sound alone.
      if (chosen === fileTrack && playsFile(browser, facts.mime, soundOf(chosen))) {
        return result("direct", "plays_directly");
      }
      if (chosen && playsFragments(browser, "mp4a.40.2")) return result("audio", "audio_converted");
      return result("none", "audio_unsupported");
    }

    const pictureInFile = playsFile(browser, facts.mime, [video.codecs]);
    if (pictureInFile && chosen === fileTrack &&
        playsFile(browser, facts.mime, [video.codecs, ...soundOf(chosen)])) {
      return result("direct", "plays_directly");
    }
    if (playsFragments(browser, video.codecs)) {
      if (!chosen || playsFragments(browser, chosen.codecs)) return result("remux", "remuxed");
      return result("audio", "audio_converted");
    }
    // The chosen track cannot be had, but the file plays as it is with its own.
    if (pictureInFile && fileTrack !== chosen &&
        playsFile(browser, facts.mime, [video.codecs, ...soundOf(fileTrack)])) {
      return result("direct", "plays_directly", fileTrack);
    }
    if (facts.convert_video) return result("video", "video_converted");
    return { mode: "none", audio: index, reason: "picture_unsupported" };
  };

  // The answers of this page's browser, asked through `video` (a new element when none).
  const browser = (video) => {
    const element = video || document.createElement("video");
    const source = window.ManagedMediaSource || window.MediaSource;
    return {
      canPlayType: (type) => element.canPlayType(type),
      isTypeSupported: source && source.isTypeSupported
        ? (type) => source.isTypeSupported(type)
        : () => false,
      nativeHls: element.canPlayType("application/vnd.apple.mpegurl") !== "",
    };
  };

  const hlsUrl = (facts, mode, audio) =>
    `${facts.hls}${mode}/${audio === null || audio === undefined ? "none" : audio}/index.m3u8`;

  // The server's facts of a video, asked once per page however many scripts want them.
  const asked = new Map();
  const facts = (id) => {
    if (!asked.has(id)) {
      asked.set(id, fetch(`/api/videos/${id}/playback`).then((reply) => {
        if (!reply.ok) throw new Error(`facts of video ${id}: ${reply.status}`);
        return reply.json();
      }));
    }
    return asked.get(id);
  };

  // The names people know the codecs by.
  const kCodecNames = {
    h264: "H.264", hevc: "HEVC", vp9: "VP9", vp8: "VP8", av1: "AV1", mpeg4: "MPEG-4 Part 2",
    mpeg2video: "MPEG-2", mpeg1video: "MPEG-1", msmpeg4v3: "DivX 3", wmv3: "WMV 9", vc1: "VC-1",
    theora: "Theora", aac: "AAC", ac3: "AC-3", eac3: "E-AC-3", dts: "DTS", truehd: "TrueHD",
    mp2: "MP2", mp3: "MP3", opus: "Opus", vorbis: "Vorbis", flac: "FLAC", alac: "ALAC",
  };
  const codecName = (codec) =>
    kCodecNames[codec] || (codec ? String(codec).toUpperCase() : "?");

  // The sentence of a decision in the page's language: `texts` holds one per reason, by the
  // reason's name in camel case (as an element's dataset gives data-plays-directly), with
  // "{codec}" where the codec in question is named.
  const sentence = (texts, facts, decision) => {
    const key = decision.reason.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
    const track = (facts.audio || []).find((t) => t.index === decision.audio);
    const about = decision.reason.startsWith("audio") ? track && track.codec
      : facts.video && facts.video.codec;
    return String(texts[key] || decision.reason).replace("{codec}", codecName(about));
  };

  // Fills `element` (which holds the texts as data attributes) with the verdict for video `id`
  // in this browser, and gives the decision. A failure to get the facts leaves it hidden.
  const show = async (element, id) => {
    const known = await facts(id);
    const decision = decide(known, browser());
    element.textContent = sentence(element.dataset, known, decision);
    element.dataset.mode = decision.mode;
    element.hidden = false;
    return decision;
  };

  return Object.freeze({ decide, browser, hlsUrl, facts, sentence, show });
})();
