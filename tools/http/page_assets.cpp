// The page's CSS and JavaScript. The script filters the visible rows as the
// search box changes and plays media links in the page's own player, with
// the server's subtitles as tracks (SubRip converted to WebVTT by the
// gateway) and other subtitle files as download links.
#include "page_assets.h"

namespace orva3http {
namespace {

constexpr std::string_view k_css = R"CSS(:root { color-scheme: light dark; --accent: #2a6fd6; --muted: #777; }
body { font: 15px/1.45 system-ui, sans-serif; margin: 0; }
header { display: flex; flex-wrap: wrap; gap: .75rem; align-items: center; justify-content: space-between;
         padding: .75rem 1rem; border-bottom: 1px solid #8884; position: sticky; top: 0;
         background: Canvas; }
.crumbs a { color: var(--accent); text-decoration: none; }
.crumbs .sep { color: var(--muted); margin: 0 .35rem; }
.crumbs [aria-current] { font-weight: 600; }
#search { font: inherit; padding: .3rem .6rem; min-width: 14rem; border: 1px solid #8886; border-radius: 6px; }
main { padding: 0 1rem 2rem; }
table { border-collapse: collapse; width: 100%; margin-top: .5rem; }
th, td { text-align: left; padding: .35rem .6rem; border-bottom: 1px solid #8882; }
th { font-weight: 600; color: var(--muted); }
td.size, th.size { text-align: right; white-space: nowrap; }
td.when { white-space: nowrap; color: var(--muted); }
td.name a { color: inherit; text-decoration: none; word-break: break-word; }
tr.folder td.name a { font-weight: 600; color: var(--accent); }
tr.file td.name a:hover, tr.folder td.name a:hover { text-decoration: underline; }
tr[data-kind=video] td.name a::before { content: "\25B6\FE0E  "; color: var(--accent); }
tr[data-kind=audio] td.name a::before { content: "\266A  "; color: var(--accent); }
tr.playing { background: #2a6fd622; }
#player { margin: 1rem 0; }
#player video { width: 100%; max-height: 70vh; background: #000; }
#player audio { width: 100%; }
#now-playing { font-weight: 600; margin: .4rem 0; }
.empty, #other-subtitles { color: var(--muted); }
#other-subtitles a { margin-right: .75rem; }
.message { max-width: 40rem; margin: 3rem auto; }
)CSS";

constexpr std::string_view k_js = R"JS('use strict';
(function () {
  const search = document.getElementById('search');
  const rows = Array.from(document.querySelectorAll('#entries tbody tr'));
  const noMatch = document.getElementById('no-match');

  function filter() {
    const q = search.value.trim().toLowerCase();
    let shown = 0;
    for (const row of rows) {
      const hit = q === '' || row.dataset.name.toLowerCase().includes(q);
      row.hidden = !hit;
      if (hit) shown++;
    }
    if (noMatch) noMatch.hidden = shown > 0;
  }
  if (search) search.addEventListener('input', filter);

  const player = document.getElementById('player');
  const stage = document.getElementById('stage');
  const nowPlaying = document.getElementById('now-playing');
  const otherSubs = document.getElementById('other-subtitles');

  async function addSubtitles(media, href, kind) {
    let subs = [];
    try {
      const r = await fetch('/s/' + href.slice(3), { headers: { Accept: 'application/json' } });
      if (r.ok) subs = await r.json();
    } catch (e) {
      return;  // subtitles are optional
    }
    for (const s of subs) {
      if (s.track && kind === 'video') {
        const t = document.createElement('track');
        t.kind = 'subtitles';
        t.src = s.track;
        t.srclang = s.language || 'und';
        t.label = s.language || s.name;
        if (!media.querySelector('track')) t.default = true;
        media.appendChild(t);
      } else {
        const a = document.createElement('a');
        a.href = s.url;
        a.download = s.name;
        a.textContent = 'Subtitles: ' + s.name;
        otherSubs.appendChild(a);
      }
    }
  }

  function play(link) {
    const kind = link.dataset.play;
    const href = link.getAttribute('href');
    for (const r of document.querySelectorAll('tr.playing')) r.classList.remove('playing');
    link.closest('tr').classList.add('playing');
    stage.textContent = '';
    otherSubs.textContent = '';
    const media = document.createElement(kind);
    media.id = 'media';
    media.controls = true;
    media.preload = 'auto';
    media.src = href;
    stage.appendChild(media);
    nowPlaying.textContent = link.textContent;
    player.hidden = false;
    addSubtitles(media, href, kind);
    const started = media.play();
    if (started) started.catch(function () { /* the user presses play */ });
    player.scrollIntoView({ block: 'nearest' });
  }

  document.addEventListener('click', function (ev) {
    const link = ev.target.closest('a[data-play]');
    if (!link || ev.button !== 0 || ev.ctrlKey || ev.metaKey || ev.shiftKey || ev.altKey) return;
    ev.preventDefault();
    play(link);
  });
})();
)JS";

constexpr asset k_assets[] = {
    {"/assets/page.css", "text/css; charset=utf-8", k_css},
    {"/assets/page.js", "text/javascript; charset=utf-8", k_js},
};

}  // namespace

const asset *find_asset(std::string_view path) {
  for (const asset &a : k_assets)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace orva3http
