/*
 * Holds the lamp's page as one string constant, with markup, styles and script together. The
 * script opens an event stream under the path it was loaded from, or fetches the state every 750
 * ms where EventSource is absent. Both routes end in show(), which stores the state and sets data
 * attributes on the body; the style rules choose colours and overlays from those attributes alone.
 * A one-second timer, watch(), ages the last state between messages and rebuilds a silent
 * connection. Attribute names and values must therefore match between styles and script.
 */
#pragma once

// The one page the lamp serves: self-contained (no outside fonts, scripts or images), it
// fills the screen with the lamp's light and follows the event stream, reconnecting by itself.
namespace tolvolamp
{

    // The raw string ends at the closing parenthesis followed by TOLVOPAGE and a quote, so the
    // page must not contain that sequence. Signal age is the lamp's heardAgoMs plus the time since
    // receipt: 4000 ms received 11 s ago makes 15000, which shows NO SIGNAL on a lit lamp; at
    // 75000 the colour turns grey. Link loss is separate: 5 s of trouble shows the overlay, and
    // over 25 s of silence reconnects, backdating the trouble so the overlay shows in the same
    // pass. After a move the watchdog rests, and retries come every 5 s. Brightness is floored at
    // 40, so 10 gives a dim factor of 0.4.
    inline const char* pageHtml = R"TOLVOPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tolvo lamp</title>
<style>
  /* Written for old tablets too: no inset, and a plain size before every min(). */
  html, body { margin: 0; height: 100%; background: #000; overflow: hidden; cursor: none;
               font-family: "DejaVu Sans", "Helvetica Neue", Arial, sans-serif; }
  #lamp { position: fixed; top: 0; right: 0; bottom: 0; left: 0; width: 100%; height: 100%;
          display: -webkit-box; display: -webkit-flex; display: flex;
          -webkit-box-orient: vertical; -webkit-flex-direction: column; flex-direction: column;
          -webkit-box-align: center; -webkit-align-items: center; align-items: center;
          -webkit-box-pack: center; -webkit-justify-content: center; justify-content: center;
          background: #0b0b0d; color: #6b6b73;
          -webkit-filter: brightness(var(--dim, 1)); filter: brightness(var(--dim, 1));
          transition: background-color 120ms linear; }
  /* Sized for the longest word, PLAY, to fit a portrait screen; the script shrinks it further
     should a font still run wider than the screen. */
  #word { font-weight: 800; letter-spacing: 0.06em; line-height: 1; text-align: center; white-space: nowrap;
          font-size: 24vw; font-size: min(24vw, 52vh); }
  body[data-light="off"] #word, body[data-light="unknown"] #word { font-size: 9vw; font-size: min(9vw, 14vh); font-weight: 600; letter-spacing: 0.12em; }
  /* Not yet heard: neutral grey, never a colour and never the dark "off". */
  body[data-light="unknown"] #lamp { background: #24242a; color: #d4d4dc; }
  body[data-light="rec"] #lamp { background: #a3080f; color: #fff4f2; }
  body[data-light="play"] #lamp { background: #0e4d52; color: #e6fbf8; }
  body.pulse[data-light="rec"] #lamp, body.pulse[data-light="play"] #lamp { -webkit-animation: pulse 1.6s ease-in-out infinite; animation: pulse 1.6s ease-in-out infinite; }
  @-webkit-keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: 0.45; } }
  @keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: 0.45; } }
  /* A minute into NO SIGNAL: the same grey, whatever the last light was (after its rules, to win). */
  body[data-stale="1"][data-light] #lamp { background: #24242a; color: #d4d4dc; -webkit-animation: none; animation: none; box-shadow: none; }
  body[data-stale="1"] #word { font-size: 5vw; font-size: min(5vw, 8vh); font-weight: 700; letter-spacing: 0.08em; white-space: normal; }
  /* Pulse mode without the motion: a steady light with a frame that says "pulse". */
  @media (prefers-reduced-motion: reduce) {
    body.pulse[data-light="rec"] #lamp, body.pulse[data-light="play"] #lamp { -webkit-animation: none; animation: none;
          box-shadow: inset 0 0 0 2.5vw rgba(255, 255, 255, 0.35); }
    #lamp { transition: none; }
  }
  #mark { position: fixed; top: 4vh; left: 50%; -webkit-transform: translateX(-50%); transform: translateX(-50%); white-space: nowrap;
          display: none; padding: 0.4em 1.1em; border: 0.18em solid #ffb000; border-radius: 0.3em; background: #000;
          color: #ffb000; font-weight: 800; letter-spacing: 0.14em; font-size: 6vw; font-size: min(6vw, 8vh); }
  body[data-nosignal="1"] #mark { display: block; }
  body[data-stale="1"] #mark { display: none; }
  /* Small text: solid colours with at least 4.5:1 against each background. */
  #heard, #noscript { position: fixed; bottom: 3vh; left: 0; right: 0; text-align: center; letter-spacing: 0.08em;
           font-size: 2.6vw; font-size: min(2.6vw, 3.4vh); color: #ffe9e7; }
  body[data-light="off"] #heard { color: #9a9aa3; }
  body[data-light="unknown"] #heard, body[data-stale="1"] #heard, #noscript { color: #d4d4dc; }
  body[data-light="play"] #heard { color: #e6fbf8; }
  /* The lamp program or the network is gone: the whole screen says so, nothing else shows. */
  #lost { position: fixed; top: 0; right: 0; bottom: 0; left: 0; width: 100%; height: 100%; display: none;
          background: #2a2a30; color: #ffffff; text-align: center; }
  #lost div { position: absolute; top: 50%; left: 0; right: 0; -webkit-transform: translateY(-50%); transform: translateY(-50%); }
  #lost b { display: block; font-weight: 800; letter-spacing: 0.08em; color: #ffb000;
            font-size: 9vw; font-size: min(9vw, 13vh); }
  #lost span { display: block; margin-top: 1em; letter-spacing: 0.06em; font-size: 3vw; font-size: min(3vw, 4vh); }
  body[data-link="lost"] #lost, body[data-link="moved"] #lost { display: block; }
</style>
</head>
<body data-light="unknown" data-nosignal="0" data-stale="0" data-link="connecting">
<div id="lamp"><div id="word">WAITING</div></div>
<div id="mark">NO SIGNAL</div>
<div id="heard">connecting…</div>
<noscript><div id="noscript">this page needs JavaScript to follow the lamp</div><style>#heard { display: none; }</style></noscript>
<div id="lost"><div><b>NO LINK TO LAMP</b><span id="lostwhy">reconnecting…</span></div></div>
<script>
"use strict";
(function () {
  var body = document.body, word = document.getElementById("word"), heard = document.getElementById("heard");
  var lostWhy = document.getElementById("lostwhy"), lostTitle = document.querySelector("#lost b");
  var match = location.pathname.match(/^\/studio\/([1-5])\/?$/);
  var base = match ? "/studio/" + match[1] : "";
  var state = null, receivedAt = 0, source = null, retry = null, poller = null, movedTo = 0;
  var now = function () { return window.performance && performance.now ? performance.now() : Date.now(); };
  var lastMessageAt = now(), troubleSince = 0;
  var signalLostAfterMs = 15000;   // as the lamp counts it: three missed repeats of the plug-in
  var signalGoneAfterMs = 75000;   // a minute into NO SIGNAL the colour gives way to grey
  var pollMs = 750;                // without EventSource: how often /state is fetched
  var watchdogMs = 25000;          // the lamp sends something every 10 s at least
  var giveUpMs = 5000;             // a stream down this long is not a blip

  function agoText(ms) {
    var s = Math.floor(ms / 1000);
    if (s < 60) return s + " s ago";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    return Math.floor(s / 3600) + " h ago";
  }

  function heardAgo() {
    return state && state.heardAgoMs >= 0 ? state.heardAgoMs + (now() - receivedAt) : -1;
  }

  // The lamp's own NO SIGNAL, or the page's from the last-heard time: a lit lamp whose
  // repeat stopped coming, even when the lamp could not say so itself.
  function showSignal() {
    var ago = heardAgo(), lit = !!state && (state.light === "rec" || state.light === "play");
    var lost = lit && (state.noSignal || ago >= signalLostAfterMs);
    var gone = lit && (state.stale || ago >= signalGoneAfterMs);
    body.dataset.nosignal = lost ? "1" : "0";
    if (gone) word.textContent = "NO SIGNAL · LAST " + state.light.toUpperCase() + " " + agoText(ago).toUpperCase();
    if (gone || body.dataset.stale === "1") {
      body.dataset.stale = gone ? "1" : "0";
      if (!gone) word.textContent = wordFor(state);
      fit();
    }
  }

  function wordFor(s) {
    return s.light === "rec" ? "REC" : s.light === "play" ? "PLAY" : s.light === "off" ? "STUDIO " + s.studio : "WAITING";
  }

  function showHeard() {
    if (body.dataset.link !== "open") { heard.textContent = "lamp page reconnecting…"; return; }
    if (!state) return;
    var ago = heardAgo();
    heard.textContent = ago < 0 ? "plug-in not heard yet" : "plug-in last heard " + agoText(ago);
  }

  // Shrinks the word when a font runs wider than the screen: no word is ever clipped.
  function fit() {
    word.style.fontSize = "";
    var room = window.innerWidth * 0.92, wide = word.scrollWidth;
    if (wide > room) {
      var size = parseFloat(window.getComputedStyle(word).fontSize);
      word.style.fontSize = Math.floor(size * room / wide) + "px";
    }
  }

  function show(s) {
    state = s; receivedAt = now();
    body.dataset.light = s.light;
    body.dataset.studio = String(s.studio);
    body.classList.toggle("pulse", s.mode === "pulse");
    // Below about 40 % a red screen reads as black across a room; a screen is no LED.
    body.style.setProperty("--dim", String(Math.max(40, Math.min(100, s.brightness)) / 100));
    word.textContent = wordFor(s);
    document.title = (s.light === "rec" || s.light === "play" ? word.textContent + " · " : "") + "Studio " + s.studio + " · Tolvo lamp";
    fit();
    showSignal();
    showHeard();
  }

  function heardFromLamp() {
    lastMessageAt = now();
    troubleSince = 0;
    movedTo = 0;
    body.dataset.link = "open";
  }

  function trouble() {
    if (!troubleSince) troubleSince = now();
    if (body.dataset.link === "open") body.dataset.link = "reconnecting";
    showHeard();
  }

  // This page's studio is no longer the lamp's: say so in neutral grey, and look again now and then.
  function moved(studio) {
    movedTo = studio;
    body.dataset.link = "moved";
    lostTitle.textContent = "STUDIO " + (match ? match[1] : "") + " NOT SHOWN";
    lostWhy.textContent = "this lamp now shows studio " + studio;
  }

  // Without EventSource (IE11, old Edge, old Android browsers): the same state, fetched.
  function poll() {
    var request = new XMLHttpRequest();
    request.open("GET", base + "/state");
    request.timeout = 3000;
    request.onload = function () {
      var movedMatch = request.status === 404 && /now shows studio ([1-5])/.exec(request.responseText);
      if (request.status === 200) { heardFromLamp(); show(JSON.parse(request.responseText)); }
      else if (movedMatch) moved(Number(movedMatch[1]));
      else trouble();
    };
    request.onerror = request.ontimeout = trouble;
    request.send();
  }

  function connect() {
    retry = null;
    lastMessageAt = now();
    if (!window.EventSource) {
      if (poller) clearInterval(poller);
      poller = setInterval(poll, pollMs);
      poll();
      return;
    }
    source = new EventSource(base + "/events");
    source.addEventListener("open", function () { heardFromLamp(); showHeard(); });
    source.addEventListener("heartbeat", function () { heardFromLamp(); showSignal(); showHeard(); });
    source.addEventListener("state", function (e) {
      heardFromLamp();
      show(JSON.parse(e.data));
    });
    source.addEventListener("moved", function (e) {
      moved(JSON.parse(e.data).studio);
      source.close();
      if (!retry) retry = setTimeout(connect, 5000);
    });
    source.addEventListener("error", function () {
      if (movedTo) { if (!retry) { source.close(); retry = setTimeout(connect, 5000); } return; }
      trouble();
      // The browser retries by itself unless the answer was not a stream (a full lamp says 503).
      if (source.readyState === 2 && !retry) { source.close(); retry = setTimeout(connect, 3000); }
    });
  }

  // Once a second: the last-heard line, the page's own NO SIGNAL, and the watchdog.
  function watch() {
    var t = now();
    if (movedTo) { lastMessageAt = t; return; }
    if (t - lastMessageAt > watchdogMs) {
      // Nothing at all, not even a heartbeat: the connection is dead whatever the browser thinks.
      if (!troubleSince) troubleSince = t - giveUpMs;
      lostWhy.textContent = "nothing heard for " + agoText(t - lastMessageAt) + " · reconnecting…";
      if (source) source.close();
      if (retry) clearTimeout(retry);
      connect();
    }
    if (troubleSince && t - troubleSince >= giveUpMs) {
      body.dataset.link = "lost";
      lostTitle.textContent = "NO LINK TO LAMP";
      if (t - lastMessageAt <= watchdogMs) lostWhy.textContent = "the lamp program does not answer · reconnecting…";
    }
    showSignal();
    showHeard();
  }

  // Keep the screen on where the browser allows it (a secure page only, on most).
  var wakeLock = null;
  function stayAwake() {
    if (!navigator.wakeLock || document.visibilityState !== "visible" || wakeLock) return;
    navigator.wakeLock.request("screen").then(function (lock) {
      wakeLock = lock;
      lock.addEventListener("release", function () { wakeLock = null; });
    }, function () {});
  }
  document.addEventListener("visibilitychange", stayAwake);

  window.addEventListener("resize", fit);
  setInterval(watch, 1000);
  connect();
  stayAwake();
})();
</script>
</body>
</html>
)TOLVOPAGE";

}   // namespace tolvolamp
