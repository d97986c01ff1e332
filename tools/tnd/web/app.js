// The page of `tnd serve`. Everything that comes from the service or the store is shown as text
// (textContent), never as markup.
'use strict';

const token = document.querySelector('meta[name="tnd-token"]').content;
const $ = (id) => document.getElementById(id);
let state = { service: { connected: false, address: '' }, devices: [], jobs: {} };
let lastSequence = 0;

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function cell(row, label, content) {
  const td = document.createElement('td');
  td.dataset.label = label;
  if (content instanceof Node) td.append(content);
  else td.textContent = content === undefined || content === null ? '' : String(content);
  row.append(td);
  return td;
}

function fixed(value, decimals = 2) {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(decimals) : '–';
}

function triple(values, decimals = 2) {
  return Array.isArray(values) ? values.map((v) => fixed(v, decimals)).join(' ') : '–';
}

function stateOf(device) {
  if (!device.connected) return 'disconnected';
  return device.available ? 'ready' : 'busy';
}

function deviceHref(path) {
  return '/device?path=' + encodeURIComponent(path);
}

async function request(method, url, body) {
  const options = { method, headers: {}, credentials: 'same-origin' };
  if (method === 'POST') {
    options.headers['X-Tnd-Token'] = token;
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, options);
  } catch (error) {
    throw new Error('tnd serve is not answering — is it still running?');
  }
  let data = null;
  try {
    data = await response.json();
  } catch (error) {
    throw new Error('tnd serve answered ' + response.status + ' without a readable body');
  }
  if (!response.ok || (data && data.ok === false))
    throw new Error((data && data.error) || 'request failed with status ' + response.status);
  return data;
}

function showError(id, message) {
  const node = $(id);
  node.textContent = message || '';
  node.hidden = !message;
}

// ----- live state -----

function renderService() {
  const node = $('service');
  const s = state.service;
  node.textContent = s.connected ? 'service ' + s.address + ': connected' : 'service ' + (s.address || '') + ': unreachable';
  node.className = 'pill ' + (s.connected ? 'good' : 'bad');
}

function renderDevices() {
  const body = $('devices').querySelector('tbody');
  body.replaceChildren();
  for (const device of state.devices) {
    const row = document.createElement('tr');
    row.dataset.path = device.path;
    const link = element('a', device.displayName || device.name || device.path);
    link.href = deviceHref(device.path);
    cell(row, 'Name', link);
    cell(row, 'Path', device.path);
    cell(row, 'Mode', device.mode);
    cell(row, 'Calibration', device.calibration);
    cell(row, 'State', stateOf(device));
    cell(row, 'Locked by', device.lockHolder || '–');
    body.append(row);
  }
  $('devices-empty').hidden = state.devices.length > 0;
  $('devices-empty').textContent = state.service.connected ? 'No devices attached.' : 'The device service cannot be reached; the list fills when it returns.';
  $('devices').hidden = state.devices.length === 0;
}

function currentPath() {
  return new URLSearchParams(location.search).get('path') || '';
}

function renderDevice() {
  const path = currentPath();
  const device = state.devices.find((d) => d.path === path);
  $('device-title').textContent = device ? device.displayName || device.name || path : path || 'Device';
  document.title = $('device-title').textContent + ' — tnd serve';
  $('device-gone').hidden = !!device;
  const facts = $('device-facts');
  facts.replaceChildren();
  if (device) {
    const rows = [['Path', device.path], ['Name', device.name], ['Serial number', device.serialNumber || '–'],
      ['Mode', device.mode], ['Calibration', device.calibration], ['State', stateOf(device)],
      ['Locked by', device.lockHolder || '–']];
    for (const [key, value] of rows) {
      facts.append(element('dt', key));
      const dd = element('dd', value);
      dd.id = 'fact-' + key.toLowerCase().replace(/ /g, '-');
      facts.append(dd);
    }
    const select = $('mode');
    const modes = Array.isArray(device.modes) ? device.modes : [];
    const chosen = select.value;
    if (select.options.length !== modes.length || modes.some((m, i) => select.options[i].value !== m)) {
      select.replaceChildren(...modes.map((m) => { const o = element('option', m); o.value = m; return o; }));
      select.value = modes.includes(chosen) ? chosen : device.mode;
    }
  }
  const job = state.jobs[path];
  const running = !!job && job.state === 'running';
  for (const id of ['calibrate', 'measure', 'set-mode', 'mode']) $(id).disabled = !device || running;
  renderProgress(job);
}

let progressTimer = null;
let progressStarted = 0;

function renderProgress(job) {
  const node = $('progress');
  const running = job && job.state === 'running';
  if (running && !progressTimer) {
    progressStarted = performance.now();
    progressTimer = setInterval(() => renderProgress(state.jobs[currentPath()]), 100);
  }
  if (!running && progressTimer) {
    clearInterval(progressTimer);
    progressTimer = null;
  }
  node.classList.toggle('running', !!running);
  if (running) {
    const verb = { calibrate: 'Calibrating', measure: 'Measuring', mode: 'Setting the mode' }[job.action] || 'Working';
    node.textContent = verb + '… ' + ((performance.now() - progressStarted) / 1000).toFixed(1) + ' s';
  } else if (job && job.state === 'done') {
    node.textContent = { calibrated: 'Calibrated.', measured: 'Measured.', 'mode set': 'Mode set.' }[job.message] || 'Done.';
  } else if (job && job.state === 'failed') {
    node.textContent = 'Failed.';
  } else {
    node.textContent = '';
  }
}

function renderResult(result) {
  if (!result || result.device !== currentPath()) return;
  lastSequence = result.sequence || lastSequence;
  $('result').hidden = false;
  const swatch = $('swatch');
  if (Array.isArray(result.sRGB)) {
    swatch.style.backgroundColor = 'rgb(' + result.sRGB.map((v) => Math.max(0, Math.min(255, Number(v) | 0))).join(',') + ')';
    swatch.setAttribute('aria-label', 'colour swatch, sRGB ' + result.sRGB.join(' ') + (result.clipped ? ' (outside the sRGB gamut)' : ''));
  }
  const values = $('values');
  values.replaceChildren();
  const rows = [['Patch', result.name || '–'], ['Mode', result.mode || '–'],
    ['L* a* b*' + (result.labConditions ? ' (' + result.labConditions + ')' : ''), triple(result.Lab)],
    ['X Y Z', triple(result.XYZ, 3)],
    ['sRGB', Array.isArray(result.sRGB) ? result.sRGB.join(' ') + (result.clipped ? ' (clipped)' : '') : '–'],
    ['Stored', result.recorded && result.recorded.session !== undefined ? 'session ' + result.recorded.session
      : 'not stored: ' + ((result.recorded && result.recorded.error) || 'unknown')]];
  for (const [key, value] of rows) {
    values.append(element('dt', key));
    values.append(element('dd', value));
  }
  values.children[5].id = 'lab';
  if (Array.isArray(result.Lab)) values.children[5].dataset.lab = JSON.stringify(result.Lab);
  const image = $('spectrum');
  if (result.spectrum) {
    image.src = '/api/spectrum.svg?device=' + encodeURIComponent(result.device) + '&n=' + result.sequence;
    image.alt = 'Spectrum of ' + (result.name || 'the last measurement');
    image.hidden = false;
  } else {
    image.hidden = true;
  }
}

async function command(action, extra = {}) {
  showError('device-error', '');
  try {
    const result = await request('POST', '/api/' + action, Object.assign({ device: currentPath() }, extra));
    if (action === 'measure') renderResult(result);
  } catch (error) {
    showError('device-error', error.message);
  }
}

function render() {
  renderService();
  if (view === 'devices') renderDevices();
  if (view === 'device') renderDevice();
}

function connectEvents() {
  const source = new EventSource('/api/events');
  source.addEventListener('state', (event) => {
    try {
      state = JSON.parse(event.data);
    } catch (error) {
      return;
    }
    document.body.dataset.live = 'yes';
    render();
  });
  source.addEventListener('error', () => {
    document.body.dataset.live = 'no';
    $('service').textContent = 'tnd serve is not answering — reconnecting…';
    $('service').className = 'pill bad';
    // The browser retries a dropped stream by itself, but not one that was refused: too many live
    // pages (try again a little later), or a tnd serve started again, whose new token refuses this
    // page's (say so and stop).
    if (source.readyState !== EventSource.CLOSED) return;
    fetch('/api/state', { credentials: 'same-origin' }).then((response) => {
      if (response.status === 403) $('service').textContent = 'tnd serve restarted: open the new address it printed';
      else setTimeout(connectEvents, 2000);
    }, () => setTimeout(connectEvents, 2000));
  });
}

// ----- history -----

function query(form) {
  const parameters = new URLSearchParams();
  for (const [key, value] of new FormData(form)) if (String(value).trim() !== '') parameters.set(key, String(value).trim());
  return parameters;
}

async function loadSessions() {
  const sessions = await request('GET', '/api/sessions');
  const label = (s) => '#' + s.id + ' ' + (s.name || s.kind) + (s.device && s.device.path ? ' (' + s.device.path + ')' : '');
  const fill = (select, withAll) => {
    const chosen = select.value;
    const options = sessions.map((s) => { const o = element('option', label(s)); o.value = String(s.id); return o; });
    if (withAll) { const all = element('option', 'all'); all.value = ''; options.unshift(all); }
    select.replaceChildren(...options);
    if ([...select.options].some((o) => o.value === chosen)) select.value = chosen;
  };
  fill($('filter-session'), true);
  fill($('compare-session'), false);
  fill($('compare-reference'), false);
  if (sessions.length > 1 && $('compare-reference').selectedIndex === $('compare-session').selectedIndex)
    $('compare-reference').selectedIndex = sessions.length - 2;
}

async function loadHistory() {
  const parameters = query($('filter'));
  showError('history-error', '');
  $('download-csv').href = '/api/export.csv?' + parameters;
  const session = parameters.get('session');
  $('download-cgats').hidden = !session;
  $('cgats-note').hidden = !!session;
  if (session) $('download-cgats').href = '/api/export.cgats?session=' + encodeURIComponent(session);
  let list;
  try {
    list = await request('GET', '/api/history?' + parameters);
  } catch (error) {
    showError('history-error', error.message);
    return;
  }
  const body = $('history').querySelector('tbody');
  body.replaceChildren();
  for (const m of list.slice().reverse()) {
    const row = document.createElement('tr');
    cell(row, '#', m.id);
    cell(row, 'Session', m.session);
    cell(row, 'Time', m.time);
    cell(row, 'Device', (m.device && (m.device.path || m.device.name)) || '–');
    cell(row, 'Patch', m.patch === null ? (m.patchName || '–') : m.patch + (m.patchName ? ' ' + m.patchName : ''));
    cell(row, 'Code', m.code);
    const lab = cell(row, 'L* a* b*', m.Lab ? [m.Lab.L, m.Lab.a, m.Lab.b].map((v) => fixed(v)).join(' ') : '–');
    lab.className = 'lab';
    const swatch = element('span', '', 'chip');
    if (Array.isArray(m.sRGB)) swatch.style.backgroundColor = 'rgb(' + m.sRGB.map((v) => Number(v) | 0).join(',') + ')';
    cell(row, 'Colour', swatch);
    body.append(row);
  }
  $('history-empty').hidden = list.length > 0;
  $('history').hidden = list.length === 0;
}

async function loadComparison() {
  const parameters = query($('compare'));
  const tolerance = Number(parameters.get('tolerance') || '2');
  showError('compare-error', '');
  $('compare-summary').textContent = '';
  $('comparison').hidden = true;
  if (!Number.isFinite(tolerance) || tolerance < 0) return showError('compare-error', 'The tolerance is a number of 0 or more.');
  let result;
  try {
    result = await request('GET', '/api/compare?' + new URLSearchParams({ session: parameters.get('session') || '', reference: parameters.get('reference') || '' }));
  } catch (error) {
    return showError('compare-error', error.message);
  }
  const body = $('comparison').querySelector('tbody');
  body.replaceChildren();
  let above = 0;
  for (const p of result.patches) {
    const row = document.createElement('tr');
    const grade = p.deltaE2000 <= tolerance / 2 ? 'good' : p.deltaE2000 <= tolerance ? 'fair' : 'bad';
    if (grade === 'bad') above++;
    row.className = grade;
    cell(row, 'Patch', p.patch);
    cell(row, 'Name', p.name || '–');
    cell(row, 'Measured', triple(p.measuredLab));
    cell(row, 'Reference', triple(p.referenceLab));
    cell(row, 'ΔE2000', fixed(p.deltaE2000) + (grade === 'bad' ? ' above' : grade === 'fair' ? ' near' : ' within'));
    body.append(row);
  }
  $('comparison').hidden = result.patches.length === 0;
  $('compare-summary').textContent = 'Mean ΔE2000 ' + fixed(result.meanDeltaE2000) + ', max ' + fixed(result.maxDeltaE2000) +
    ' over ' + result.patches.length + ' patches; ' + above + ' above the tolerance ' + tolerance + '.' +
    (result.missing.length ? ' Not in the reference: ' + result.missing.length + ' patches.' : '');
}

// ----- start -----

const view = location.pathname === '/device' ? 'device' : location.pathname === '/history' ? 'history' : 'devices';
$('view-' + view).hidden = false;
$(view === 'history' ? 'nav-history' : 'nav-devices').setAttribute('aria-current', 'page');
// The state at once, then live.
request('GET', '/api/state').then((first) => {
  if (document.body.dataset.live !== 'yes') {
    state = first;
    render();
  }
}, () => {});
connectEvents();
if (view === 'device') {
  $('calibrate').addEventListener('click', () => command('calibrate'));
  $('measure').addEventListener('click', () => command('measure'));
  $('set-mode').addEventListener('click', () => command('mode', { mode: $('mode').value }));
  request('GET', '/api/last?device=' + encodeURIComponent(currentPath())).then(renderResult, () => {});
}
if (view === 'history') {
  $('filter').addEventListener('submit', (event) => { event.preventDefault(); loadHistory(); });
  $('compare').addEventListener('submit', (event) => { event.preventDefault(); loadComparison(); });
  loadSessions().then(loadHistory, (error) => showError('history-error', error.message));
}
