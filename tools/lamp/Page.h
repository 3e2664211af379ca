#pragma once

// The one page the lamp serves: self-contained (no outside fonts, scripts or images), it
// fills the screen with the lamp's light and follows the event stream, reconnecting by itself.
namespace tolvolamp
{

inline const char* pageHtml = R"TOLVOPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tolvo lamp</title>
<style>
  html, body { margin: 0; height: 100%; background: #000; overflow: hidden;
               font-family: "DejaVu Sans", "Helvetica Neue", Arial, sans-serif; }
  #lamp { position: fixed; inset: 0; display: flex; flex-direction: column;
          align-items: center; justify-content: center; background: #0b0b0d; color: #3a3a40;
          filter: brightness(var(--dim, 1)); transition: background-color 120ms linear; }
  #word { font-weight: 800; letter-spacing: 0.06em; line-height: 1; text-align: center;
          font-size: min(34vw, 52vh); }
  body[data-light="off"] #word { font-size: min(9vw, 14vh); font-weight: 600; letter-spacing: 0.12em; }
  body[data-light="rec"] #lamp { background: #a3080f; color: #fff4f2; }
  body[data-light="play"] #lamp { background: #0e4d52; color: #e6fbf8; }
  body.pulse[data-light="rec"] #lamp, body.pulse[data-light="play"] #lamp { animation: pulse 1.6s ease-in-out infinite; }
  @keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: 0.45; } }
  #mark { position: fixed; top: 4vh; left: 50%; transform: translateX(-50%); display: none;
          padding: 0.4em 1.1em; border: 0.18em solid #ffb000; border-radius: 0.3em; background: #000;
          color: #ffb000; font-weight: 800; letter-spacing: 0.14em; font-size: min(6vw, 8vh); }
  body[data-nosignal="1"] #mark { display: block; }
  #heard { position: fixed; bottom: 3vh; left: 0; right: 0; text-align: center;
           font-size: min(2.6vw, 3.4vh); letter-spacing: 0.08em; color: rgba(255, 255, 255, 0.55); }
  body[data-light="off"] #heard { color: #55555c; }
</style>
</head>
<body data-light="off" data-nosignal="0" data-link="connecting">
<div id="lamp"><div id="word">STUDIO</div></div>
<div id="mark">NO SIGNAL</div>
<div id="heard">connecting…</div>
<script>
"use strict";
(function () {
  var body = document.body, word = document.getElementById("word"), heard = document.getElementById("heard");
  var match = location.pathname.match(/^\/studio\/([1-5])\/?$/);
  var base = match ? "/studio/" + match[1] : "";
  var measuring = location.hash === "#measure";
  var state = null, receivedAt = 0, source = null, retry = null;
  window.tolvoLatencies = [];

  function agoText(ms) {
    var s = Math.floor(ms / 1000);
    if (s < 60) return s + " s ago";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    return Math.floor(s / 3600) + " h ago";
  }

  function showHeard() {
    if (body.dataset.link !== "open") { heard.textContent = "lamp page reconnecting…"; return; }
    if (!state) return;
    heard.textContent = state.heardAgoMs < 0 ? "plug-in not heard yet"
        : "plug-in last heard " + agoText(state.heardAgoMs + (performance.now() - receivedAt));
  }

  function show(s) {
    state = s; receivedAt = performance.now();
    body.dataset.light = s.light;
    body.dataset.nosignal = s.noSignal ? "1" : "0";
    body.dataset.studio = String(s.studio);
    body.classList.toggle("pulse", s.mode === "pulse");
    body.style.setProperty("--dim", String(Math.max(5, Math.min(100, s.brightness)) / 100));
    word.textContent = s.light === "rec" ? "REC" : s.light === "play" ? "PLAY" : "STUDIO " + s.studio;
    document.title = (s.light === "off" ? "" : word.textContent + " · ") + "Studio " + s.studio + " · Tolvo lamp";
    showHeard();
  }

  function connect() {
    retry = null;
    source = new EventSource(base + "/events");
    source.addEventListener("open", function () { body.dataset.link = "open"; showHeard(); });
    source.addEventListener("state", function (e) {
      var s = JSON.parse(e.data);
      if (measuring && s.arrivedAtUs > 0)
        window.tolvoLatencies.push(performance.timeOrigin + performance.now() - s.arrivedAtUs / 1000);
      show(s);
    });
    source.addEventListener("error", function () {
      body.dataset.link = "lost"; showHeard();
      // The browser retries by itself unless the answer was not a stream (a full lamp says 503).
      if (source.readyState === EventSource.CLOSED && !retry) { source.close(); retry = setTimeout(connect, 3000); }
    });
  }

  setInterval(showHeard, 1000);
  connect();
})();
</script>
</body>
</html>
)TOLVOPAGE";

} // namespace tolvolamp
