// The viewer page: asks for the newest frame each time it has drawn the last
// one (so it never falls behind), polls the state record twice a second and
// sends control changes. window.vexilView tells what the page has done.
'use strict';

const $ = (id) => document.getElementById(id);
const view = (window.vexilView = { frames: 0, seq: 0, skipped: 0, latencyMs: null, lastSet: null, cloud: 'starting' });

const FLAG_DEPTH = 1, FLAG_GRAY = 2, FLAG_GRAY_RAW = 4, FLAG_POINTS = 8;
const FILTERS = [
  ['undistort', 'Lens undistortion', false],
  ['hdr', 'HDR', false],
  ['auto_intg', 'Auto integration (‰ saturated)', true],
  ['dcs_check', 'DCS check', true],
  ['temp_monitor', 'Temperature monitor (°C)', true],
];

function parseFrame(buf) {
  const dv = new DataView(buf);
  if (buf.byteLength < 64 || dv.getUint32(0, true) !== 0x31565856) throw new Error('not a frame message');
  const f = {
    seq: dv.getUint32(8, true), index: dv.getUint32(12, true),
    width: dv.getUint16(16, true), height: dv.getUint16(18, true), flags: dv.getUint32(20, true),
    min: dv.getFloat32(24, true), max: dv.getFloat32(28, true),
    count: dv.getUint32(32, true), steps: dv.getUint32(36, true),
  };
  let off = dv.getUint32(4, true);
  const take = (bytes) => { const at = off; off += bytes + ((4 - (bytes % 4)) % 4); return at; };
  const n = f.width * f.height;
  if (f.flags & FLAG_DEPTH) f.rgb = new Uint8Array(buf, take(3 * n), 3 * n);
  if (f.flags & FLAG_GRAY) f.gray = new Uint8Array(buf, take(n), n);
  if (f.flags & FLAG_POINTS) {
    f.points = new Float32Array(buf, take(12 * f.count), 3 * f.count);
    f.pointRgb = new Uint8Array(buf, take(3 * f.count), 3 * f.count);
  }
  if (f.steps) f.colorbar = new Uint8Array(buf, take(3 * f.steps), 3 * f.steps);
  return f;
}

function paint(canvas, w, h, src, channels) {
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  const ctx = canvas.getContext('2d');
  const img = ctx.createImageData(w, h);
  const d = img.data;
  for (let i = 0, j = 0; i < w * h; ++i, j += channels) {
    d[4 * i] = src[j];
    d[4 * i + 1] = src[j + (channels > 1 ? 1 : 0)];
    d[4 * i + 2] = src[j + (channels > 1 ? 2 : 0)];
    d[4 * i + 3] = 255;
  }
  ctx.putImageData(img, 0, 0);
}

function blank(canvas, text) {
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#9aa1ad';
  ctx.font = '13px sans-serif';
  ctx.textAlign = 'center';
  ctx.fillText(text, canvas.width / 2, canvas.height / 2);
}

let barRange = '';
function drawColorbar(f) {
  paint($('colorbar'), f.steps, 1, f.colorbar, 3);
  const key = `${f.min}:${f.max}`;
  if (key === barRange) return;
  barRange = key;
  const ticks = $('colorbar-ticks');
  ticks.textContent = '';
  for (let k = 0; k <= 4; ++k) {
    const s = document.createElement('span');
    s.style.left = `${k * 25}%`;
    s.textContent = `${(f.min + ((f.max - f.min) * k) / 4).toFixed(2)} m`;
    ticks.appendChild(s);
  }
}

function drawFrame(f) {
  if (!f.width) {
    blank($('depth'), 'frames arrive, but this camera\'s driver does not describe them yet');
    blank($('gray'), 'no image yet');
  } else {
    if (f.rgb) { paint($('depth'), f.width, f.height, f.rgb, 3); drawColorbar(f); }
    else blank($('depth'), 'no distances from this camera\'s driver yet');
    if (f.gray) paint($('gray'), f.width, f.height, f.gray, 1);
    else blank($('gray'), 'no gray image from this camera\'s driver');
  }
  $('gray-title').firstChild.textContent = f.flags & FLAG_GRAY_RAW ? 'Raw samples ' : 'Gray ';
  cloud.update(f);
  view.shown = { described: f.width > 0, depth: !!f.rgb, gray: !!f.gray };
  view.frames += 1;
  if (view.seq && f.seq > view.seq) view.skipped += f.seq - view.seq - 1;
  view.seq = f.seq;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function frameLoop() {
  for (;;) {
    try {
      const r = await fetch(`api/frame?after=${view.seq}`, { cache: 'no-store' });
      if (r.status === 204) continue;
      if (!r.ok) throw new Error(`${r.status} ${await r.text()}`);
      const age = parseFloat(r.headers.get('X-Frame-Age-Ms'));
      const sent = performance.now();
      drawFrame(parseFrame(await r.arrayBuffer()));
      // From the library's hand-out until drawn here, smoothed.
      const latency = age + (performance.now() - sent);
      if (Number.isFinite(latency))
        view.latencyMs = view.latencyMs === null ? latency : 0.9 * view.latencyMs + 0.1 * latency;
    } catch (e) {
      $('status').textContent = 'no connection';
      $('status').className = 'badge stopped';
      await sleep(1000);
    }
  }
}

// The point cloud through three.js (Debian's libjs-three, served by the tool).
const cloud = (() => {
  const box = $('cloud');
  const note = (text) => { box.innerHTML = ''; const p = document.createElement('p'); p.textContent = text; box.appendChild(p); };
  if (typeof THREE === 'undefined') {
    note('three.js is not installed (Debian package libjs-three)');
    view.cloud = 'no three.js';
    return { update() {} };
  }
  let renderer;
  try {
    renderer = new THREE.WebGLRenderer({ antialias: false, preserveDrawingBuffer: true });
  } catch (e) {
    note('this browser offers no WebGL for the point cloud');
    view.cloud = 'no WebGL';
    return { update() {} };
  }
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(60, 2, 0.01, 100);
  camera.position.set(0, 0, 0.5);
  const controls = THREE.OrbitControls ? new THREE.OrbitControls(camera, renderer.domElement) : null;
  const geometry = new THREE.BufferGeometry();
  const material = new THREE.PointsMaterial({ size: 2, sizeAttenuation: false, vertexColors: THREE.VertexColors });
  scene.add(new THREE.Points(geometry, material));
  box.appendChild(renderer.domElement);
  let capacity = 0, aimed = false;
  const render = () => renderer.render(scene, camera);
  const resize = () => {
    const w = box.clientWidth, h = box.clientHeight || w / 2;
    renderer.setSize(w, h, false);
    renderer.domElement.style.width = '100%';
    renderer.domElement.style.height = '100%';
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
    render();
  };
  window.addEventListener('resize', resize);
  if (controls) controls.addEventListener('change', render);
  resize();
  view.cloud = 'ready';
  return {
    update(f) {
      if (!f.points) return;
      const n = f.count;
      if (n > capacity) {
        capacity = n;
        geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(3 * n), 3));
        geometry.setAttribute('color', new THREE.BufferAttribute(new Uint8Array(3 * n), 3, true));
      }
      const pos = geometry.attributes.position.array, col = geometry.attributes.color.array;
      // Camera axes (x right, y down, z ahead) to the scene's (y up, looking along -z).
      let zsum = 0;
      for (let i = 0; i < n; ++i) {
        pos[3 * i] = f.points[3 * i];
        pos[3 * i + 1] = -f.points[3 * i + 1];
        pos[3 * i + 2] = -f.points[3 * i + 2];
        zsum += f.points[3 * i + 2];
      }
      col.set(f.pointRgb);
      geometry.setDrawRange(0, n);
      geometry.attributes.position.needsUpdate = true;
      geometry.attributes.color.needsUpdate = true;
      if (!aimed && n > 0 && controls) {
        controls.target.set(0, 0, -zsum / n);
        controls.update();
        aimed = true;
      }
      render();
    },
  };
})();

function say(text, ok) {
  const m = $('msg');
  m.textContent = text;
  m.className = ok ? 'ok' : 'error';
}

async function setControl(name, value) {
  try {
    const r = await fetch(`api/set?name=${encodeURIComponent(name)}&value=${encodeURIComponent(value)}`, { method: 'POST' });
    const text = (await r.text()).trim();
    view.lastSet = { name, value, status: r.status, text };
    say(r.ok ? text : `${r.status}: ${text}`, r.ok);
  } catch (e) {
    say(`the viewer did not answer: ${e.message}`, false);
  }
  pollState();
}

function setIfIdle(input, value) {
  if (document.activeElement !== input && value !== undefined && value !== null && value >= 0) input.value = value;
}

function enable(ids, on, why) {
  for (const id of ids) {
    const el = $(id);
    el.disabled = !on;
    el.title = on ? '' : why;
  }
}

function buildFilters() {
  const set = $('filters');
  for (const [name, label, takesValue] of FILTERS) {
    const l = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.id = `f-${name}`;
    box.style.width = 'auto';
    l.appendChild(box);
    l.appendChild(document.createTextNode(label));
    let num = null;
    if (takesValue) {
      num = document.createElement('input');
      num.type = 'number';
      num.id = `f-${name}-value`;
      num.value = name === 'temp_monitor' ? 60 : 100;
      l.appendChild(num);
    }
    box.addEventListener('change', () =>
      setControl(`filter.${name}`, box.checked ? (num ? num.value : 'on') : 'off'));
    set.appendChild(l);
  }
}

// The library's own health record of the capture (vexil_cap_get_health).
function libraryRows(l) {
  if (!l || !l.available) return '';
  const us = (v) => (v < 0 ? '–' : `${(v / 1000).toFixed(1)} ms`);
  const usb = l.usb_errors ? `${l.usb_errors}` : 'none';
  return row('arriving', `${l.frame_rate.toFixed(1)} /s, ${(l.bytes_per_second / 1e6).toFixed(1)} MB/s`) +
    row('newest frame', l.newest_frame_age_us < 0 ? '–' : `${us(l.newest_frame_age_us)} ago`) +
    row('latency in the library', `${us(l.latency_median_us)} median, ${us(l.latency_worst_us)} worst`) +
    row('lost on the way', l.frames_lost) +
    row('broken (checksum, gap, length)', `${l.broken_checksum}, ${l.broken_gap}, ${l.broken_length}`) +
    row('USB errors', usb) + row('connection', l.connection);
}

function row(name, value) {
  return `<tr><td>${name}</td><td>${value}</td></tr>`;
}

let stateFails = 0;
async function pollState() {
  let s;
  try {
    const r = await fetch('api/state', { cache: 'no-store' });
    s = await r.json();
    stateFails = 0;
  } catch (e) {
    if (++stateFails > 1) { $('status').textContent = 'no connection'; $('status').className = 'badge stopped'; }
    return;
  }
  view.state = s;
  $('camera').textContent = `${s.camera.product}  ${s.camera.ident}  (bus ${s.camera.bus}, port ${s.camera.port})`;
  $('status').textContent = s.capturing ? 'live' : 'stopped';
  $('status').className = `badge ${s.capturing ? 'live' : 'stopped'}`;
  $('capture').textContent = s.capturing ? 'Stop' : 'Start';
  const h = s.health;
  $('health').innerHTML =
    row('frame rate', `${h.fps.toFixed(1)} /s`) + row('frames taken', h.frames_taken) +
    row('decoded (newest only)', h.frames_shown) + row('skipped for a newer one', h.frames_skipped) +
    row('drawn on this page', view.frames) + row('skipped by this page', view.skipped) +
    row('latency to this page', view.latencyMs === null ? '–' : `${view.latencyMs.toFixed(1)} ms`) +
    row('assembled by the library', h.frames_assembled) + row('broken', h.frames_broken) +
    row('dropped (frame list full)', h.frames_dropped) + row('bytes discarded', h.bytes_discarded) +
    libraryRows(h.library) +
    row('decode time', `${h.decode_ms.toFixed(1)} ms`) + row('frame', `${s.frame.index} (${s.frame.width}×${s.frame.height}, format ${s.frame.format})`) +
    (h.last_error ? row('last error', h.last_error) : '');
  $('temps').textContent = s.temperatures.length ? s.temperatures.map((t) => `${t.toFixed(1)} °C`).join('  ·  ') : 'not available';
  const c = s.controls;
  enable(['intg', 'intg-apply'], c.intg_time.available, 'this camera does not report an integration time');
  setIfIdle($('intg'), c.intg_time.value);
  enable(['fps', 'fps-apply'], c.frame_rate.available, 'this camera does not report a frame rate');
  setIfIdle($('fps'), c.frame_rate.value);
  enable(['modf', 'modf-apply'], c.mod_freq.available, 'not offered for this camera');
  const filterIds = ['minamp', 'minamp-apply', 'minamp-off'];
  for (const [name, , takesValue] of FILTERS) filterIds.push(`f-${name}`, ...(takesValue ? [`f-${name}-value`] : []));
  enable(filterIds, c.filters.available, 'this camera\'s driver takes no filters');
  for (const [name] of FILTERS) $(`f-${name}`).checked = c.filters[name].on;
  if (c.filters.min_amplitude.on) setIfIdle($('minamp'), c.filters.min_amplitude.value);
  // The range is kept in single precision; show it as it was typed.
  const [rmin, rmax] = s.range.map((v) => Number(v.toPrecision(6)));
  setIfIdle($('rmin'), rmin);
  setIfIdle($('rmax'), rmax);
  const d = s.decodes;
  $('depth-note').textContent = d.depth ? `colours from ${rmin} to ${rmax} m` : '';
  $('gray-note').textContent = d.raw ? 'the driver decodes no gray image yet' : '';
  for (const [id, on] of [['save-frame', d.depth || d.gray || d.raw], ['save-png', d.depth || d.gray || d.raw], ['save-ply', d.depth]])
    $(id).classList.toggle('disabled', !on);
}

function wire() {
  buildFilters();
  $('intg-apply').addEventListener('click', () => setControl('intg_time', $('intg').value));
  $('fps-apply').addEventListener('click', () => setControl('frame_rate', $('fps').value));
  $('modf-apply').addEventListener('click', () => setControl('mod_freq', $('modf').value));
  $('minamp-apply').addEventListener('click', () => setControl('filter.min_amplitude', $('minamp').value));
  $('minamp-off').addEventListener('click', () => setControl('filter.min_amplitude', 'off'));
  $('range-apply').addEventListener('click', () => setControl('range', `${$('rmin').value}:${$('rmax').value}`));
  $('capture').addEventListener('click', () =>
    setControl('capture', view.state && view.state.capturing ? 'stop' : 'start'));
  for (const id of ['save-frame', 'save-png', 'save-ply'])
    $(id).addEventListener('click', (e) => { if ($(id).classList.contains('disabled')) e.preventDefault(); });
  pollState();
  setInterval(pollState, 500);
  frameLoop();
}

wire();
