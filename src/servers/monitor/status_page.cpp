/*
 * Holds the status page as one constant string of HTML, style and script; the work happens in the
 * browser. There poll() fetches /debug/vars and passes the answer to update(), which reduces it to
 * counters with sample(), compares them with the previous reading and hands each chart its values
 * through push(), which also redraws it. The next poll is scheduled only when the current one has
 * ended, so requests do not overlap. The first reading fills only the charts of current values,
 * since rates and call times need two. A stored token goes along with each request as a Bearer
 * header.
 */
#include "servers/monitor/status_page.h"

namespace monitor {
namespace {

// Every chart keeps its last kKeep samples; rates and percentiles come from
// the differences between two readings. Each chart element carries its data
// in data-* attributes (points, last values, highest values kept), which is
// also what tests read.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<title>notification status</title>
<style>
body { font: 13px/1.4 system-ui, sans-serif; margin: 12px; background: #fafafa; color: #222; }
h1 { font-size: 17px; margin: 0 0 4px; }
#state { color: #666; margin-bottom: 10px; }
#state.bad { color: #b00; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(440px, 1fr)); gap: 10px; }
.chart { background: #fff; border: 1px solid #ddd; border-radius: 4px; padding: 6px 8px; }
.chart h2 { font-size: 13px; margin: 0 0 2px; font-weight: 600; }
.chart .now { color: #444; min-height: 1.4em; font-variant-numeric: tabular-nums; }
canvas { width: 100%; height: 150px; display: block; }
</style>
</head>
<body>
<h1>notification status</h1>
<div id="state">waiting for the first reading...</div>
<p>The last two minutes, one reading a second; figures in full at <a href="/metrics">/metrics</a> and <a href="/debug/vars">/debug/vars</a>.</p>
<div class="grid">
  <div class="chart" id="calls" data-unit="/s"><h2>Calls per second, by method</h2><div class="now"></div><canvas></canvas></div>
  <div class="chart" id="latency" data-unit="ms"><h2>Call time p50 / p99 (ms)</h2><div class="now"></div><canvas></canvas></div>
  <div class="chart" id="pushes" data-unit="/s"><h2>Pushes per second and failures</h2><div class="now"></div><canvas></canvas></div>
  <div class="chart" id="subscribers" data-unit=""><h2>Subscribers</h2><div class="now"></div><canvas></canvas></div>
  <div class="chart" id="online" data-unit=""><h2>Online users</h2><div class="now"></div><canvas></canvas></div>
  <div class="chart" id="connections" data-unit=""><h2>Open connections, by door</h2><div class="now"></div><canvas></canvas></div>
  <div class="chart" id="memory" data-unit="MiB"><h2>Resident memory (MiB)</h2><div class="now"></div><canvas></canvas></div>
</div>
<script>
"use strict";
const KEEP = 120, PERIOD_MS = 1000;
const COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
                "#17becf", "#7f7f7f", "#bcbd22"];
const charts = {};  // id -> {times: [], series: {name: []}}
let previous = null;

// A monitor with a token is opened once as /status#token=<token>: the
// fragment never leaves the browser, the token stays in this tab's session
// storage and the address bar loses it at once.
const TOKEN_KEY = "monitor-token";
if (location.hash.startsWith("#token=")) {
  sessionStorage.setItem(TOKEN_KEY, decodeURIComponent(location.hash.slice("#token=".length)));
  history.replaceState(null, "", location.pathname + location.search);
}
function authHeaders() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  return token ? {Authorization: "Bearer " + token} : {};
}

function chart(id) {
  if (!charts[id]) charts[id] = {times: [], series: {}};
  return charts[id];
}

// Adds one sample of every named value to a chart; names seen before but
// missing now get 0, names new now start with zeros.
function push(id, time, values) {
  const c = chart(id);
  c.times.push(time);
  for (const name of Object.keys(values)) {
    if (!c.series[name]) c.series[name] = new Array(c.times.length - 1).fill(0);
  }
  for (const name of Object.keys(c.series)) {
    c.series[name].push(name in values ? values[name] : 0);
  }
  if (c.times.length > KEEP) {
    c.times.shift();
    for (const s of Object.values(c.series)) s.shift();
  }
  const el = document.getElementById(id);
  el.dataset.points = String(c.times.length);
  el.dataset.last = JSON.stringify(values);
  const peak = {};
  for (const [name, s] of Object.entries(c.series)) peak[name] = Math.max(...s);
  el.dataset.peak = JSON.stringify(peak);
  const unit = el.dataset.unit;
  el.querySelector(".now").textContent = Object.keys(values).length === 0 ? "no data yet" :
      Object.entries(values).map(([k, v]) => k + " " + fmt(v) + (unit ? " " + unit : "")).join("   ");
  draw(el.querySelector("canvas"), c);
}

function fmt(v) {
  if (Math.abs(v) >= 100 || Number.isInteger(v)) return String(Math.round(v));
  return v.toFixed(Math.abs(v) >= 1 ? 1 : 3);
}

function draw(canvas, c) {
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || 440, h = canvas.clientHeight || 150;
  canvas.width = w * ratio;
  canvas.height = h * ratio;
  const g = canvas.getContext("2d");
  g.scale(ratio, ratio);
  g.clearRect(0, 0, w, h);
  const left = 48, right = 6, top = 6, bottom = 18;
  let max = 0;
  for (const s of Object.values(c.series)) for (const v of s) max = Math.max(max, v);
  max = max > 0 ? max * 1.1 : 1;
  g.strokeStyle = "#e4e4e4";
  g.fillStyle = "#777";
  g.font = "10px sans-serif";
  g.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const y = top + (h - top - bottom) * i / 4;
    g.beginPath(); g.moveTo(left, y); g.lineTo(w - right, y); g.stroke();
    g.fillText(fmt(max * (4 - i) / 4), 2, y + 3);
  }
  // The time axis spans the samples kept, at least half a minute of them.
  const n = c.times.length, span = Math.max(n, 30);
  const x = (i) => left + (w - left - right) * (span - n + i) / (span - 1);
  const y = (v) => top + (h - top - bottom) * (1 - v / max);
  let k = 0, legend = left + 4;
  for (const [name, s] of Object.entries(c.series)) {
    const color = COLORS[k++ % COLORS.length];
    g.strokeStyle = color;
    g.lineWidth = 1.5;
    g.beginPath();
    s.forEach((v, i) => (i ? g.lineTo(x(i), y(v)) : g.moveTo(x(i), y(v))));
    g.stroke();
    g.fillStyle = color;
    g.fillText(name, legend, h - 4);
    legend += g.measureText(name).width + 12;
  }
}

// The q-quantile, in seconds, of a histogram given as per-bucket counts
// (the last bucket unbounded) with their upper bounds.
function quantile(q, bounds, counts) {
  const total = counts.reduce((a, b) => a + b, 0);
  if (total === 0) return null;
  const rank = q * total;
  let seen = 0;
  for (let b = 0; b < counts.length; b++) {
    if (counts[b] > 0 && seen + counts[b] >= rank) {
      const low = b === 0 ? 0 : bounds[b - 1];
      if (b >= bounds.length) return bounds[bounds.length - 1];
      return low + (bounds[b] - low) * (rank - seen) / counts[b];
    }
    seen += counts[b];
  }
  return bounds[bounds.length - 1];
}

function sample(vars) {
  const f = vars.figures || {};
  const now = Date.now();
  const out = {time: now, calls: {}, buckets: null, bounds: null, pushes: null};
  for (const c of f.calls || []) {
    const key = c.service + "." + c.method;
    out.calls[key] = (out.calls[key] || 0) + c.ok + c.error;
    out.bounds = c.duration.bounds;
    if (!out.buckets) out.buckets = new Array(c.duration.buckets.length).fill(0);
    c.duration.buckets.forEach((n, i) => (out.buckets[i] += n));
  }
  if (f.pushes) out.pushes = {ok: f.pushes.ok, failed: f.pushes.failed, deadline: f.pushes.deadline};
  return out;
}

function update(vars) {
  const f = vars.figures || {};
  const s = sample(vars);
  const t = s.time;
  if (previous) {
    const dt = Math.max(0.001, (s.time - previous.time) / 1000);
    const rates = {};
    for (const [k, v] of Object.entries(s.calls)) {
      const r = (v - (previous.calls[k] || 0)) / dt;
      if (r > 0 || v > 0) rates[k] = Math.max(0, r);
    }
    push("calls", t, rates);
    const lat = {};
    if (s.buckets && previous.buckets) {
      const d = s.buckets.map((n, i) => n - previous.buckets[i]);
      const p50 = quantile(0.5, s.bounds, d), p99 = quantile(0.99, s.bounds, d);
      lat.p50 = p50 === null ? 0 : p50 * 1000;
      lat.p99 = p99 === null ? 0 : p99 * 1000;
    }
    push("latency", t, lat);
    const pushes = {};
    if (s.pushes && previous.pushes) {
      for (const k of ["ok", "failed", "deadline"]) {
        pushes[k] = Math.max(0, (s.pushes[k] - previous.pushes[k]) / dt);
      }
    }
    push("pushes", t, pushes);
  }
  if ("subscribers" in f) push("subscribers", t, {subscribers: f.subscribers});
  if ("online_users" in f) push("online", t, {online: f.online_users});
  if (f.connections) {
    const open = {};
    for (const [door, c] of Object.entries(f.connections)) open[door] = c.open;
    push("connections", t, open);
  }
  if (vars.memstats) push("memory", t, {resident: vars.memstats.resident_bytes / 1048576});
  previous = s;
  const state = document.getElementById("state");
  state.className = "";
  state.textContent = f.enabled === false
      ? "figures are switched off (NF_FIGURES); only the process figures are shown"
      : "updated " + new Date(t).toLocaleTimeString() + ", every " + PERIOD_MS / 1000 + " s";
  document.body.dataset.readings = String(Number(document.body.dataset.readings || 0) + 1);
}

async function poll() {
  try {
    const r = await fetch("/debug/vars", {cache: "no-store", headers: authHeaders()});
    if (r.status === 401) throw new Error("the monitor wants its token: open /status#token=<token>");
    if (!r.ok) throw new Error("HTTP " + r.status);
    update(await r.json());
  } catch (e) {
    const state = document.getElementById("state");
    state.className = "bad";
    state.textContent = "cannot read /debug/vars: " + e.message;
  }
  setTimeout(poll, PERIOD_MS);
}
poll();
</script>
</body>
</html>
)html";

}  // namespace

// The view points at a string literal, so it stays valid for the life of the process. The script
// relies on the JSON keys of /debug/vars and on chart ids matching those given to push(). A failed
// fetch keeps the previous reading, and rates divide by the time really elapsed: 50 calls, then 80
// three seconds later, show 10/s. Counters that fall, as after a restart, show 0. Percentiles
// interpolate within a bucket: with bounds 0.1 and 0.2 s and new counts 2, 2, 0, p99 has rank
// 3.96, giving 0.1 + 0.1 * 1.96 / 2 = 0.198 s, shown as 198 ms.
std::string_view statusPageHtml() {
  return kPage;
}

}  // namespace monitor
