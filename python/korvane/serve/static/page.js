// The search page: one request per search (hits, SMILES and drawings
// together), the grid filled with DOM nodes (never innerHTML: IDs and
// SMILES come from the database) and drawings shown as images, where any
// script an SVG might carry does not run.
"use strict";
const $ = (id) => document.getElementById(id);
const form = $("search");
let token = sessionStorage.getItem("korvane-token") || "";

function headers() {
  const h = {"Content-Type": "application/json"};
  if (token) h.Authorization = "Bearer " + token;
  return h;
}

function say(text, error = false) {
  $("message").textContent = text;
  $("message").className = error ? "error" : "";
}

function svgSource(svg) {
  return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
}

async function call(path, body) {
  const response = await fetch(path, body === undefined ? {headers: headers()} :
    {method: "POST", headers: headers(), body: JSON.stringify(body)});
  let data;
  try { data = await response.json(); } catch (e) { data = {error: `the server answered ${response.status}`}; }
  if (response.status === 401) {
    $("token-row").hidden = false;
    $("token").focus();
  }
  return {ok: response.ok, data};
}

async function showDatabase() {
  const {ok, data} = await call("/api/info");
  if (!ok) return;
  const held = data.molecules.toLocaleString();
  $("database").textContent = `${data.name}: ${held} molecules, ${data.fp || data.fp_bits + "-bit fingerprints"}`;
  $("limit").max = Math.min(data.limits.max_hits, data.limits.max_depictions);
}

function histogram(scores, threshold) {
  const bins = 10, low = Math.min(threshold, ...scores), width = (1 - low) / bins || 1;
  const counts = new Array(bins).fill(0);
  for (const s of scores) counts[Math.min(bins - 1, Math.floor((s - low) / width))]++;
  const top = Math.max(1, ...counts), box = $("histogram");
  box.replaceChildren(...counts.map((c, i) => {
    const bar = document.createElement("div");
    bar.style.height = `${(100 * c) / top}%`;
    bar.title = `${c} between ${(low + i * width).toFixed(2)} and ${(low + (i + 1) * width).toFixed(2)}`;
    return bar;
  }));
  $("histogram-caption").textContent = `scores ${low.toFixed(2)} to 1`;
}

function card(hit) {
  const item = document.createElement("article");
  item.className = "hit";
  item.dataset.id = hit.id;
  if (hit.svg) {
    const img = document.createElement("img");
    img.alt = `structure of ${hit.id}`;
    img.src = svgSource(hit.svg);
    item.append(img);
  } else {
    const none = document.createElement("div");
    none.className = "missing";
    none.textContent = "no structure stored";
    item.append(none);
  }
  const score = document.createElement("div");
  score.className = "score";
  score.textContent = hit.score.toFixed(3);
  score.title = String(hit.score);
  const id = document.createElement("button");
  id.type = "button";
  id.className = "id";
  id.textContent = hit.id;
  id.title = "search with this molecule";
  id.addEventListener("click", () => { $("kind").value = "id"; $("query").value = hit.id; search(); });
  const smiles = document.createElement("div");
  smiles.className = "smiles";
  smiles.textContent = hit.smiles || "";
  item.append(score, id, smiles);
  return item;
}

async function search() {
  const started = performance.now();
  const query = $("query").value.trim();
  if (!query) { say("Type a SMILES or an ID.", true); return; }
  const threshold = Number($("threshold").value), limit = Number($("limit").value);
  const body = {threshold, limit, metric: $("metric").value, smiles: true, depict: true};
  if (body.metric === "tversky") { body.alpha = Number($("alpha").value); body.beta = Number($("beta").value); }
  body[$("kind").value === "id" ? "query_id" : "query"] = query;
  history.replaceState(null, "", `?${new URLSearchParams({q: query, kind: $("kind").value, t: threshold, n: limit})}`);
  document.body.dataset.state = "searching";
  say("Searching…");
  const {ok, data} = await call("/api/search", body);
  if (!ok) {
    $("grid").replaceChildren();
    $("summary").hidden = true;
    say(data.error || "the search failed", true);
    document.body.dataset.state = "error";
    return;
  }
  const cards = data.hits.map(card);
  $("grid").replaceChildren(...cards);
  if (data.query_svg) $("query-image").src = svgSource(data.query_svg);
  $("query-figure").hidden = !data.query_svg;
  histogram(data.hits.map((h) => h.score), threshold);
  $("summary").hidden = data.hits.length === 0 && !data.query_svg;
  await Promise.all(cards.flatMap((c) => [...c.querySelectorAll("img")]).map((img) => img.decode().catch(() => {})));
  const ms = performance.now() - started;
  const more = data.truncated ? `; more molecules reach ${threshold}` : "";
  $("stats").textContent = `${data.hits.length} hits${more} (${ms.toFixed(0)} ms)`;
  say(data.hits.length ? "" : `No molecule scores ${threshold} or more.`);
  document.body.dataset.ms = ms.toFixed(1);
  document.body.dataset.state = "done";
}

form.addEventListener("submit", (event) => { event.preventDefault(); search(); });
$("metric").addEventListener("change", () => {
  for (const label of document.querySelectorAll(".tversky")) label.hidden = $("metric").value !== "tversky";
});
$("kind").addEventListener("change", () => {
  $("query").placeholder = $("kind").value === "id" ? "a molecule ID" : "a SMILES, e.g. CC(=O)Nc1ccc(O)cc1";
});
$("token").addEventListener("change", () => {
  token = $("token").value.trim();
  sessionStorage.setItem("korvane-token", token);
  showDatabase();
  if ($("query").value.trim()) search();
});

const asked = new URLSearchParams(location.search);
if (asked.get("kind") === "id") $("kind").value = "id";
if (asked.get("t")) $("threshold").value = asked.get("t");
if (asked.get("n")) $("limit").value = asked.get("n");
showDatabase();
if (asked.get("q")) { $("query").value = asked.get("q"); search(); }
