// brennix station: the live page. Plain ES2020, no build step, no library; the server embeds this
// file and sends a strict Content-Security-Policy, so nothing here writes markup: every text that
// came from the station (ports, files, messages, target lines, serials, paths) goes into the page
// through textContent, and the few dynamic sizes through the CSSOM.
//
// Hooks the browser tests rely on (keep them stable):
//   #connection            the event stream: data-state="connecting" (first try), "open", "lost"
//                          (the browser is reconnecting; the banner says so)
//   #station-name          the station's name
//   #totals                the station's totals and yield (data-yield: 0..1, empty when none)
//   #factory               the factory database link (hidden without one): data-state="connected"
//                          or "away", data-waiting = units not yet sent
//   #chart                 units per hour: an <svg> with one <g class="bar" data-hour="2026-12-17T11"
//                          data-units data-passed> per hour, oldest first
//   #kit                   .kit-path, .kit-sha256, .kit-mode, pre.kit-plan (one plan line per line)
//   #heads                 one tile per head, in head order:
//     section.head[data-head=N][data-state]
//       .port                 the device
//       .state[data-state]    waiting|flashing|missing|paused|held, an icon and words
//       .reason               why the station holds the head (records refusing writes, a pool
//                             with no values left); empty
//       .file                 the item being sent
//       progress.progress     value = percent (0..100); .percent shows it in words
//       .rate, .left          bytes per second and time left, in words
//       .last-result[data-result]  passed|failed|cancelled, "none" before the first unit
//       .last-message         the last unit's words
//       .last-data            the last unit's data block as shown ("serial=KVT000042 mac=…");
//                             empty without unit data
//       .counts, .yield       units, passed, failed; yield in percent
//       .next-serial          the serial number the next unit carries
//       button.pause, button.resume   (the one that does not apply is disabled)
//       form.serial-form: input.serial, button.set-serial (Enter submits: a barcode scanner ends
//                          with Enter; an empty value clears the next serial number)
//       .error                the last command's error detail, empty when it succeeded
//   #token-form            shown when a command needs the token: input #token, button #token-save,
//                          button #token-cancel, #token-reason (why it is asked)
//   #units                 recent units, newest first: tbody tr[data-unit-id][data-result]
//                          (data-result "open" while the unit runs), td.data its data block
//                          ("serial=… mac=…", "—" without); #failed-only filters
//                          (result=failed); #units-older pages back; #csv downloads all units
//   #units-error, #stats-error   a failed fetch, in words
//   /?kiosk=1              body.kiosk: large tiles only, no controls, units table or kit
'use strict';

(() => {
  const UNITS_PAGE = 50;
  const TOKEN_KEY = 'brennix-station-token';
  // Several heads often end units within a moment of each other; one refresh serves them all.
  const REFRESH_DELAY_MS = 300;
  // EventSource retries by itself unless the server answered with something other than an event
  // stream (a proxy's error page, a 503); then the page retries with these delays.
  const RECONNECT_MIN_MS = 1000;
  const RECONNECT_MAX_MS = 15000;

  const STATES = {
    waiting: { icon: '◷', words: 'Waiting for a display' },
    flashing: { icon: '⚡', words: 'Flashing' },
    missing: { icon: '⚠', words: 'Missing — adapter unplugged?' },
    paused: { icon: '❚❚', words: 'Paused' },
    held: { icon: '⛔', words: 'Held — no pool values left' },
  };
  const RESULTS = {
    passed: { icon: '✔', words: 'Passed' },
    failed: { icon: '✖', words: 'Failed' },
    cancelled: { icon: '⊘', words: 'Cancelled' },
    interrupted: { icon: '↯', words: 'Interrupted' },
    open: { icon: '…', words: 'In progress' },
    none: { icon: '–', words: 'No unit yet' },
  };

  const kiosk = new URLSearchParams(window.location.search).get('kiosk') === '1';
  const $ = (selector, root = document) => root.querySelector(selector);

  // ---- small DOM helpers: text only, never markup ----

  // Builds an element; attrs are fixed names chosen here (values may be data), children are
  // nodes or strings (strings become text nodes).
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value !== null && value !== undefined) node.setAttribute(name, String(value));
    }
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
  }

  function setText(node, text) {
    const value = text === null || text === undefined ? '' : String(text);
    if (node.textContent !== value) node.textContent = value;
  }

  // An icon (hidden from screen readers, the words say it) and words.
  function setSymbolText(node, symbol, words) {
    node.replaceChildren(el('span', { class: 'icon', 'aria-hidden': 'true' }, symbol), ' ' + words);
  }

  // ---- formats ----

  const integer = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

  function fmtCount(n) {
    return Number.isFinite(n) ? integer.format(n) : '—';
  }

  function fmtRate(bytesPerSecond) {
    if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return '—';
    if (bytesPerSecond < 1024) return `${Math.round(bytesPerSecond)} B/s`;
    if (bytesPerSecond < 1024 * 1024) return `${(bytesPerSecond / 1024).toFixed(1)} KB/s`;
    return `${(bytesPerSecond / (1024 * 1024)).toFixed(2)} MB/s`;
  }

  function fmtDuration(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return `${s} s`;
    const m = Math.floor(s / 60);
    if (m < 60) return `${m} min ${String(s % 60).padStart(2, '0')} s`;
    return `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, '0')} min`;
  }

  function fmtPercent(ratio) {
    return ratio === null || ratio === undefined || !Number.isFinite(ratio)
      ? '—' : `${(ratio * 100).toFixed(1)} %`;
  }

  const pad2 = (n) => String(n).padStart(2, '0');

  // The station writes UTC; the line reads its own clock. Today's units show the time only.
  function fmtTime(iso) {
    const t = new Date(iso);
    if (Number.isNaN(t.getTime())) return String(iso || '');
    const clock = `${pad2(t.getHours())}:${pad2(t.getMinutes())}:${pad2(t.getSeconds())}`;
    const now = new Date();
    if (t.toDateString() === now.toDateString()) return clock;
    return `${t.getFullYear()}-${pad2(t.getMonth() + 1)}-${pad2(t.getDate())} ${clock}`;
  }

  // "2026-12-17T11" (an hour in UTC) to the local hour it began.
  function localHour(hour) {
    const t = new Date(`${hour}:00:00Z`);
    return Number.isNaN(t.getTime()) ? String(hour) : `${pad2(t.getHours())}h`;
  }

  // ---- HTTP ----

  // The detail of the station's error shape, or the status when the body is something else.
  async function errorDetail(response) {
    try {
      const body = await response.json();
      if (body && body.error && body.error.detail) return String(body.error.detail);
    } catch (e) {
      // not JSON: fall through to the status line
    }
    return `The station answered ${response.status} ${response.statusText}`.trim();
  }

  async function getJson(url) {
    let response;
    try {
      response = await fetch(url, { headers: { Accept: 'application/json' }, cache: 'no-store' });
    } catch (e) {
      throw new Error('Could not reach the station. Check the network and try again.');
    }
    if (!response.ok) throw new Error(await errorDetail(response));
    return response.json();
  }

  // ---- the token ----

  // sessionStorage can be unavailable (storage disabled); the token then lives in this page.
  let tokenFallback = null;
  const token = {
    get() {
      try { return window.sessionStorage.getItem(TOKEN_KEY); } catch (e) { return tokenFallback; }
    },
    set(value) {
      tokenFallback = value;
      try { window.sessionStorage.setItem(TOKEN_KEY, value); } catch (e) { /* kept in memory */ }
    },
    clear() {
      tokenFallback = null;
      try { window.sessionStorage.removeItem(TOKEN_KEY); } catch (e) { /* nothing stored */ }
    },
  };

  // The command waiting for a token; run once after Save, dropped on Cancel.
  let pendingCommand = null;

  function askToken(reason, retry) {
    pendingCommand = retry;
    const form = $('#token-form');
    setText($('#token-reason'), reason);
    $('#token').value = '';
    form.hidden = false;
    $('#token').focus();
  }

  function hideTokenForm() {
    $('#token-form').hidden = true;
    setText($('#token-reason'), '');
  }

  function setupTokenForm() {
    const form = $('#token-form');
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const value = $('#token').value.trim();
      if (!value) {
        setText($('#token-reason'), 'Enter the token first: the station refuses commands without it.');
        $('#token').focus();
        return;
      }
      token.set(value);
      $('#token').value = '';
      hideTokenForm();
      const retry = pendingCommand;
      pendingCommand = null;
      if (retry) retry();
    });
    $('#token-cancel').addEventListener('click', () => {
      const cancelled = pendingCommand;
      pendingCommand = null;
      hideTokenForm();
      if (cancelled) cancelled.cancel();
    });
  }

  // POSTs a command for one tile. Success: the head as the station now sees it. 401/403: the
  // token is forgotten and asked for again; the command runs again after Save.
  function sendCommand(tile, path, body, what) {
    const errorNode = tile.error;
    const retry = () => sendCommand(tile, path, body, what);
    retry.cancel = () => setText(errorNode, `${what}: not sent, no token.`);

    const bearer = token.get();
    if (!bearer) {
      setText(errorNode, '');
      askToken(`${what} needs the station's access token.`, retry);
      return Promise.resolve(false);
    }

    tile.root.setAttribute('aria-busy', 'true');
    return fetch(path, {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${bearer}`,
        'Content-Type': 'application/json',
        Accept: 'application/json',
      },
      body: JSON.stringify(body || {}),
      cache: 'no-store',
    }).then(async (response) => {
      if (response.ok) {
        setText(errorNode, '');
        try {
          updateHead(await response.json());
        } catch (e) {
          // the head event that follows brings the same state
        }
        return true;
      }
      const detail = await errorDetail(response);
      setText(errorNode, `${what}: ${detail}`);
      if (response.status === 401 || response.status === 403) {
        token.clear();
        askToken(`${what}: ${detail}`, retry);
      }
      return false;
    }, () => {
      setText(errorNode, `${what}: could not reach the station. Check the network and try again.`);
      return false;
    }).finally(() => tile.root.removeAttribute('aria-busy'));
  }

  // ---- head tiles ----

  const tiles = new Map(); // head number -> parts of its tile

  // Built once per head and then updated in place, so a head event never takes the focus or a
  // half-typed serial number away from the operator.
  function createTile(n) {
    const id = (name) => `head-${n}-${name}`;
    const t = {};
    t.root = el('section', { class: 'head', 'data-head': n, 'aria-labelledby': id('title') });
    t.port = el('span', { class: 'port' });
    t.title = el('h3', { id: id('title') }, el('span', { class: 'head-no' }, `Head ${n}`), ' ', t.port);
    t.state = el('p', { class: 'state', 'aria-live': 'polite' });
    t.reason = el('p', { class: 'reason', role: 'status' });
    t.file = el('p', { class: 'file' });
    t.progress = el('progress', { class: 'progress', max: 100, value: 0, 'aria-labelledby': id('title') });
    t.percent = el('span', { class: 'percent' });
    t.rate = el('span', { class: 'rate' });
    t.left = el('span', { class: 'left' });
    t.lastResult = el('p', { class: 'last-result', 'data-result': 'none', 'aria-live': 'polite' });
    t.lastMessage = el('p', { class: 'last-message' });
    t.lastData = el('p', { class: 'last-data' });
    t.counts = el('span', { class: 'counts' });
    t.yield = el('span', { class: 'yield' });
    t.nextSerial = el('p', { class: 'next-serial' });

    t.pause = el('button', { class: 'pause', type: 'button' }, 'Pause');
    t.resume = el('button', { class: 'resume', type: 'button' }, 'Resume');
    t.serial = el('input', {
      class: 'serial', id: id('serial'), type: 'text', maxlength: 64,
      autocomplete: 'off', spellcheck: 'false', autocapitalize: 'off',
    });
    t.setSerial = el('button', { class: 'set-serial', type: 'submit' }, 'Set');
    t.serialForm = el('form', { class: 'serial-form' },
      el('label', { for: id('serial') }, 'Serial number'), t.serial, t.setSerial);
    t.error = el('p', { class: 'error', role: 'alert' });

    t.root.append(
      t.title,
      t.state,
      t.reason,
      t.file,
      el('div', { class: 'progress-row' }, t.progress, t.percent),
      el('p', { class: 'speed' }, t.rate, t.left),
      t.lastResult,
      t.lastMessage,
      t.lastData,
      el('p', { class: 'tally' }, t.counts, t.yield),
      t.nextSerial,
      el('div', { class: 'controls' },
        el('div', { class: 'buttons' }, t.pause, t.resume),
        t.serialForm,
        t.error),
    );

    const withButtonsBusy = (promise) => {
      t.pause.disabled = true;
      t.resume.disabled = true;
      promise.finally(() => applyButtons(t));
    };
    t.pause.addEventListener('click', () => {
      withButtonsBusy(sendCommand(t, `/api/heads/${n}/pause`, {}, `Pause head ${n}`));
    });
    t.resume.addEventListener('click', () => {
      withButtonsBusy(sendCommand(t, `/api/heads/${n}/resume`, {}, `Resume head ${n}`));
    });
    t.serialForm.addEventListener('submit', (event) => {
      event.preventDefault();
      const serial = t.serial.value.trim();
      t.setSerial.disabled = true;
      sendCommand(t, `/api/heads/${n}/serial`, { serial }, `Serial number for head ${n}`)
        .then((done) => {
          // Cleared only when taken, so a refused scan stays visible next to its error, and only
          // if no new scan was typed while the station answered.
          if (done && t.serial.value.trim() === serial) t.serial.value = '';
        })
        .finally(() => { t.setSerial.disabled = false; });
    });
    return t;
  }

  // Pause applies while the head runs on; Resume once it is paused or pausing.
  function applyButtons(t) {
    const pausing = Boolean(t.head && (t.head.pause_requested || t.head.state === 'paused'));
    t.pause.disabled = pausing;
    t.resume.disabled = !pausing;
  }

  function renderTile(t, head) {
    t.head = head;
    const state = STATES[head.state] || { icon: '?', words: String(head.state || 'Unknown') };
    t.root.dataset.state = head.state || '';
    t.state.dataset.state = head.state || '';
    let words = state.words;
    if (head.pause_requested && head.state !== 'paused') words += ' — pausing after this display';
    const stateKey = `${state.icon}|${words}`;
    if (t.stateKey !== stateKey) {
      setSymbolText(t.state, state.icon, words);
      t.stateKey = stateKey;
    }

    setText(t.reason, head.reason || '');
    setText(t.port, head.port);
    setText(t.file, head.file ? head.file : (head.state === 'flashing' ? 'Starting…' : 'No file being sent'));
    t.file.classList.toggle('none', !head.file);

    const percent = Math.max(0, Math.min(100, Number(head.percent) || 0));
    t.progress.value = percent;
    setText(t.percent, `${Math.round(percent)} %`);

    const flashing = head.state === 'flashing';
    setText(t.rate, flashing ? fmtRate(Number(head.rate)) : '');
    let left = '';
    if (flashing) {
      left = head.seconds_left === null || head.seconds_left === undefined
        ? 'time left unknown' : `${fmtDuration(Number(head.seconds_left))} left`;
    }
    setText(t.left, left);

    const resultKey = head.last_result || 'none';
    const result = RESULTS[resultKey] || { icon: '?', words: String(resultKey) };
    if (t.resultKey !== resultKey) {
      t.lastResult.dataset.result = resultKey;
      setSymbolText(t.lastResult, result.icon, resultKey === 'none' ? result.words : `Last: ${result.words}`);
      t.resultKey = resultKey;
    }
    setText(t.lastMessage, head.last_message);
    setText(t.lastData, dataText(head.last_data));

    const units = Number(head.units) || 0;
    const passed = Number(head.passed) || 0;
    setText(t.counts, `${fmtCount(units)} ${units === 1 ? 'unit' : 'units'} · ${fmtCount(passed)} passed · ${fmtCount(Number(head.failed) || 0)} failed`);
    setText(t.yield, `Yield ${units > 0 ? fmtPercent(passed / units) : '—'}`);
    setText(t.nextSerial, head.next_serial ? `Next serial: ${head.next_serial}` : 'Next serial: none');
    t.nextSerial.classList.toggle('none', !head.next_serial);

    applyButtons(t);
  }

  // Kiosk tiles fill the screen: a grid close to the screen's shape for the number of heads.
  function layoutKiosk(count) {
    if (!kiosk) return;
    const table = [1, 1, 2, 3, 2, 3, 3, 4, 4, 3, 4, 4, 4];
    const cols = count < table.length ? table[count] : Math.ceil(Math.sqrt(count * 16 / 9));
    const grid = $('#heads');
    grid.style.setProperty('--cols', String(Math.max(1, cols)));
    grid.style.setProperty('--rows', String(Math.max(1, Math.ceil(count / cols))));
  }

  function tileFor(n) {
    let t = tiles.get(n);
    if (!t) {
      t = createTile(n);
      tiles.set(n, t);
      const grid = $('#heads');
      const after = [...tiles.keys()].filter((k) => k > n).sort((a, b) => a - b)[0];
      grid.insertBefore(t.root, after === undefined ? null : tiles.get(after).root);
      $('#heads-empty').hidden = true;
      layoutKiosk(tiles.size);
    }
    return t;
  }

  function updateHead(head) {
    const n = Number(head && head.head);
    if (!Number.isInteger(n)) return;
    renderTile(tileFor(n), head);
  }

  // A snapshot is the whole truth: heads it does not name are gone.
  function replaceHeads(heads) {
    const seen = new Set();
    for (const head of heads || []) {
      updateHead(head);
      seen.add(Number(head.head));
    }
    for (const [n, t] of tiles) {
      if (!seen.has(n)) {
        t.root.remove();
        tiles.delete(n);
      }
    }
    $('#heads-empty').hidden = tiles.size > 0;
    layoutKiosk(tiles.size);
  }

  // ---- totals and chart ----

  const SVG = 'http://www.w3.org/2000/svg';

  function svg(tag, attrs, ...children) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
    for (const child of children) node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    return node;
  }

  // The factory link, from /api/station or the snapshot: words and an icon, never colour alone.
  function renderFactory(station) {
    const node = $('#factory');
    const factory = station && station.factory;
    if (!factory) {
      node.hidden = true;
      node.dataset.state = 'none';
      return;
    }
    node.hidden = false;
    node.dataset.state = factory.connected ? 'connected' : 'away';
    node.dataset.waiting = String(factory.waiting);
    const waiting = Number(factory.waiting) || 0;
    let text = factory.connected ? '⇄ Factory database: connected' : '⚠ Factory database: not reachable';
    if (waiting > 0) {
      text += ` · ${fmtCount(waiting)} ${waiting === 1 ? 'unit' : 'units'} waiting, oldest ` +
        `${Math.round(Number(factory.oldest_waiting_seconds) || 0)} s`;
    } else {
      text += ' · nothing waiting';
    }
    if (Number(factory.set_aside) > 0) text += ` · ${fmtCount(Number(factory.set_aside))} set aside`;
    // The server's own words while they last (a read-only database, a right revoked), as text.
    if (factory.last_error_since) {
      const state = factory.last_state ? `${factory.last_state} ` : '';
      text += ` · since ${factory.last_error_since}: ${state}${factory.last_message || ''}`;
    }
    setText(node, text);
    node.title = factory.last_error || '';
  }

  async function pollFactory() {
    try {
      renderFactory(await getJson('/api/station'));
    } catch (e) {
      // The connection banner says when the station is away.
    }
  }

  function renderStats(stats) {
    if (!stats) return;
    setText($('#station-name'), stats.station ? `· ${stats.station}` : '');
    document.title = stats.station ? `brennix station · ${stats.station}` : 'brennix station';

    const totals = $('#totals');
    totals.dataset.yield = stats.yield === null || stats.yield === undefined ? '' : String(stats.yield);
    const part = (label, value, cls) => el('span', { class: `total ${cls}` },
      el('span', { class: 'label' }, label), ' ', el('strong', null, value));
    totals.replaceChildren(
      part('Units', fmtCount(stats.units), 'units'),
      part('✔ Passed', fmtCount(stats.passed), 'passed'),
      part('✖ Failed', fmtCount(stats.failed), 'failed'),
      part('⊘ Cancelled', fmtCount(stats.cancelled), 'cancelled'),
      part('↯ Interrupted', fmtCount(stats.interrupted), 'interrupted'),
      part('Yield', fmtPercent(stats.yield), 'yield'),
    );
    renderChart(Array.isArray(stats.hours) ? stats.hours : []);
  }

  // Bars of units per hour; the passed part solid, the rest hatched, so the chart reads in grey.
  function renderChart(hours) {
    const width = 480;
    const height = 150;
    const top = 18;
    const bottom = 22;
    const plot = height - top - bottom;
    const slot = width / Math.max(1, hours.length);
    const barWidth = Math.max(4, slot * 0.7);
    const max = Math.max(1, ...hours.map((h) => Number(h.units) || 0));

    const words = hours.map((h) => `${localHour(h.hour)} ${Number(h.units) || 0} units, ${Number(h.passed) || 0} passed`);
    const chart = svg('svg', {
      viewBox: `0 0 ${width} ${height}`,
      role: 'img',
      'aria-label': hours.length
        ? `Units per hour, oldest first: ${words.join('; ')}`
        : 'No hours to show yet',
      preserveAspectRatio: 'xMidYMid meet',
    });
    chart.append(svg('defs', null,
      svg('pattern', { id: 'chart-hatch', width: 6, height: 6, patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)' },
        svg('rect', { class: 'hatch-bg', width: 6, height: 6 }),
        svg('line', { class: 'hatch-line', x1: 0, y1: 0, x2: 0, y2: 6 }))));
    chart.append(svg('line', { class: 'axis', x1: 0, y1: top + plot, x2: width, y2: top + plot }));

    hours.forEach((h, i) => {
      const units = Number(h.units) || 0;
      const passed = Math.min(units, Number(h.passed) || 0);
      const x = i * slot + (slot - barWidth) / 2;
      const totalHeight = (units / max) * plot;
      const passedHeight = (passed / max) * plot;
      const group = svg('g', { class: 'bar', 'data-hour': h.hour, 'data-units': units, 'data-passed': passed },
        svg('title', null, `${localHour(h.hour)}: ${units} units, ${passed} passed`));
      if (units > passed) {
        group.append(svg('rect', {
          class: 'bar-other', x, y: top + plot - totalHeight, width: barWidth, height: totalHeight - passedHeight,
        }));
      }
      if (passed > 0) {
        group.append(svg('rect', {
          class: 'bar-passed', x, y: top + plot - passedHeight, width: barWidth, height: passedHeight,
        }));
      }
      if (units > 0) {
        group.append(svg('text', { class: 'bar-value', x: x + barWidth / 2, y: top + plot - totalHeight - 4 }, String(units)));
      }
      group.append(svg('text', { class: 'bar-hour', x: x + barWidth / 2, y: height - 6 }, localHour(h.hour)));
      chart.append(group);
    });
    $('#chart').replaceChildren(chart);
  }

  // ---- kit ----

  function renderKit(kit) {
    if (!kit) return;
    const root = $('#kit');
    setText($('.kit-path', root), kit.path);
    setText($('.kit-sha256', root), kit.sha256);
    setText($('.kit-mode', root), kit.mode);
    setText($('.kit-plan', root), Array.isArray(kit.plan) ? kit.plan.join('\n') : '');
  }

  // ---- recent units ----

  let unitsShown = 0;
  let unitsRequest = 0; // the newest request wins; an older answer arriving late is dropped
  let lastUnitId = null;

  // A unit's data block as shown, field by field in the station's order: "serial=KVT000042
  // mac=00:50:C2:10:00:2A"; empty without one.
  function dataText(data) {
    if (!data || typeof data !== 'object') return '';
    return Object.entries(data).map(([name, shown]) => `${name}=${shown}`).join(' ');
  }

  function unitRow(unit) {
    const resultKey = unit.result || 'open';
    const result = RESULTS[resultKey] || { icon: '?', words: String(resultKey) };
    const resultCell = el('td', { class: 'result' });
    setSymbolText(resultCell, result.icon, result.words);

    const messageCell = el('td', { class: 'message' }, el('span', { class: 'message-text' }, unit.message || ''));
    const items = Array.isArray(unit.items) ? unit.items : [];
    if (items.length) {
      const list = el('ol', { class: 'items' });
      for (const item of items) {
        list.append(el('li', null,
          el('span', { class: 'item-file' }, item.file || ''),
          ` · ${fmtCount(Number(item.bytes))} bytes · ${fmtCount(Number(item.retries))} retries · exit ${item.exit_code}`,
          item.target_line ? el('code', { class: 'target-line' }, item.target_line) : null));
      }
      messageCell.append(el('details', null,
        el('summary', null, `${items.length} item${items.length === 1 ? '' : 's'}`), list));
    }

    // A unit still running has no length yet, whatever the record holds so far.
    const open = !unit.result;
    const seconds = !open && Number.isFinite(unit.seconds) ? unit.seconds.toFixed(1) : '…';
    const bytes = !open && Number.isFinite(unit.bytes) ? fmtCount(unit.bytes) : '…';
    return el('tr', { 'data-unit-id': unit.id, 'data-result': resultKey },
      el('td', { class: 'time', title: unit.started || '' }, fmtTime(unit.started)),
      el('td', { class: 'head-no num' }, String(unit.head)),
      el('td', { class: 'serial' }, unit.serial || '—'),
      el('td', { class: 'data' }, dataText(unit.data) || '—'),
      resultCell,
      el('td', { class: 'num' }, seconds),
      el('td', { class: 'num' }, bytes),
      messageCell);
  }

  function unitsQuery(limit, before) {
    const q = new URLSearchParams({ limit: String(limit) });
    if (before) q.set('before', before);
    if ($('#failed-only').checked) q.set('result', 'failed');
    return `/api/units?${q}`;
  }

  // Reloads the newest units, as many as are shown now (so older pages stay open).
  async function loadUnits() {
    const request = ++unitsRequest;
    const limit = Math.min(1000, Math.max(UNITS_PAGE, unitsShown));
    try {
      const units = await getJson(unitsQuery(limit));
      if (request !== unitsRequest) return;
      const body = $('#units tbody');
      body.replaceChildren(...units.map(unitRow));
      unitsShown = units.length;
      lastUnitId = units.length ? units[units.length - 1].id : null;
      $('#units-empty').hidden = units.length > 0;
      $('#units-older').hidden = units.length < limit;
      setText($('#units-error'), '');
    } catch (e) {
      if (request === unitsRequest) setText($('#units-error'), `Recent units: ${e.message}`);
    }
  }

  async function loadOlderUnits() {
    if (!lastUnitId) return;
    const request = ++unitsRequest;
    const button = $('#units-older');
    button.disabled = true;
    try {
      const units = await getJson(unitsQuery(UNITS_PAGE, lastUnitId));
      if (request !== unitsRequest) return;
      const body = $('#units tbody');
      body.append(...units.map(unitRow));
      unitsShown += units.length;
      if (units.length) lastUnitId = units[units.length - 1].id;
      button.hidden = units.length < UNITS_PAGE;
      setText($('#units-error'), '');
    } catch (e) {
      if (request === unitsRequest) setText($('#units-error'), `Older units: ${e.message}`);
    } finally {
      button.disabled = false;
    }
  }

  // A unit began: show it at the top while it runs (unless only failed units are listed).
  function unitBegan(unit) {
    if (kiosk || $('#failed-only').checked || !unit || !unit.id) return;
    const body = $('#units tbody');
    if (body.querySelector(`tr[data-unit-id="${CSS.escape(unit.id)}"]`)) return;
    body.prepend(unitRow(unit));
    unitsShown += 1;
    $('#units-empty').hidden = true;
  }

  async function loadStats() {
    try {
      renderStats(await getJson('/api/stats?hours=12'));
      setText($('#stats-error'), '');
    } catch (e) {
      setText($('#stats-error'), `Totals: ${e.message}`);
    }
  }

  let refreshTimer = null;
  function scheduleRefresh() {
    if (refreshTimer !== null) return;
    refreshTimer = window.setTimeout(() => {
      refreshTimer = null;
      loadStats();
      if (!kiosk) loadUnits();
    }, REFRESH_DELAY_MS);
  }

  // ---- the event stream ----

  let snapshotSeen = false;

  function setConnection(state) {
    const banner = $('#connection');
    if (banner.dataset.state === state) return;
    banner.dataset.state = state;
    document.body.dataset.connection = state;
    if (state === 'open') {
      setSymbolText(banner, '●', 'Live');
    } else if (state === 'lost') {
      setSymbolText(banner, '⚠', 'Connection to the station lost — reconnecting… The values shown may be out of date.');
    } else {
      setText(banner, 'Connecting to the station…');
    }
  }

  function parse(event) {
    try {
      return JSON.parse(event.data);
    } catch (e) {
      console.warn(`brennix station: an event "${event.type}" that is not JSON was ignored`);
      return null;
    }
  }

  let reconnectDelay = RECONNECT_MIN_MS;

  function connect() {
    const source = new EventSource('/api/events');
    source.addEventListener('open', () => {
      reconnectDelay = RECONNECT_MIN_MS;
      setConnection('open');
    });
    source.addEventListener('error', () => {
      setConnection('lost');
      if (source.readyState === EventSource.CLOSED) {
        window.setTimeout(connect, reconnectDelay);
        reconnectDelay = Math.min(RECONNECT_MAX_MS, reconnectDelay * 2);
      }
    });
    source.addEventListener('snapshot', (event) => {
      const snapshot = parse(event);
      if (!snapshot) return;
      snapshotSeen = true;
      setConnection('open');
      replaceHeads(snapshot.heads);
      renderStats(snapshot.stats);
      renderKit(snapshot.kit);
      renderFactory(snapshot.station);
      // Units that ended while the stream was down sent no event: read them again.
      if (!kiosk) loadUnits();
    });
    source.addEventListener('head', (event) => {
      const head = parse(event);
      if (head) updateHead(head);
    });
    source.addEventListener('unit', (event) => {
      const unit = parse(event);
      if (!unit) return;
      if (unit.result === null || unit.result === undefined) unitBegan(unit);
      else scheduleRefresh();
    });
  }

  // Without the stream the page still shows the station once; the snapshot then takes over.
  async function initialLoad() {
    const [heads, stats, kit] = await Promise.allSettled([
      getJson('/api/heads'), getJson('/api/stats?hours=12'), getJson('/api/kit')]);
    if (snapshotSeen) return;
    if (heads.status === 'fulfilled') replaceHeads(heads.value);
    if (stats.status === 'fulfilled') renderStats(stats.value);
    else setText($('#stats-error'), `Totals: ${stats.reason.message}`);
    if (kit.status === 'fulfilled') renderKit(kit.value);
  }

  function start() {
    if (kiosk) document.body.classList.add('kiosk');
    // The link's waiting count changes without a head event (the factory goes and comes back).
    pollFactory();
    setInterval(pollFactory, 2000);
    setupTokenForm();
    $('#failed-only').addEventListener('change', () => {
      unitsShown = 0;
      loadUnits();
    });
    $('#units-older').addEventListener('click', loadOlderUnits);
    connect();
    initialLoad();
    if (!kiosk) loadUnits();
  }

  start();
})();
