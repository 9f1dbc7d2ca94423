// The viewer page's terminal panel: the computer's consoles in an xterm.js
// terminal. It lists the consoles, opens one sized to the panel, attaches
// to a running one (its recent output is replayed), types, follows the
// panel's size and closes. Messages arrive through terminalPanel.handle
// from the page's terminal channel and leave through window.viewer.send.
// Tests drive it through window.terminalPanel.
'use strict';
(() => {
  const LABEL = 'qz.terminal.v1';
  const MAX_INPUT = 4096;  // bytes of one terminal.input
  const enc = new TextEncoder();
  // What the person can do about the computer's refusals.
  const HINTS = {
    'Could not start the terminal.': ' An agent running as root (or elevated) opens no consoles: ' +
      'run Tavilo on the computer as an ordinary user.',
    'Terminal access is off.': ' Turn it on at the computer with "tavilo-local allow-terminal on".',
  };
  const emit = (e) => {
    if (window.rigEmit) window.rigEmit(e);
  };

  const panel = document.createElement('section');
  panel.id = 'terminal-panel';
  // Until the computer says consoles are on, only the heading and the
  // status line show.
  panel.innerHTML = `
    <h2>Terminals</h2>
    <p id="terminal-status"></p>
    <div id="terminal-controls" hidden><p><select id="terminal-shells"></select>
      <button id="terminal-open">Open</button> <button id="terminal-attach">Attach</button>
      <button id="terminal-close">Close</button> <button id="terminal-list">Refresh</button></p>
    <div id="terminal-box"></div></div>`;

  let term = null, fit = null;
  // `shown`: characters of output the terminal has taken in (written and
  // parsed); `received`: characters of output that arrived for it, in
  // `outputs` messages.
  const state = { allowed: false, shells: [], current: '', errors: [], closed: [], shown: 0, received: 0, outputs: 0 };
  const $ = (id) => document.getElementById(id);
  const status = (text) => { $('terminal-status').textContent = text; };
  const send = (msg) => (window.viewer ? window.viewer.send(LABEL, msg) : false);

  // Splits typed text into pieces of at most MAX_INPUT bytes on character
  // boundaries: a paste can be longer than one message may carry.
  function pieces(text) {
    const out = [];
    let cur = '', bytes = 0;
    for (const ch of text) {
      const n = enc.encode(ch).length;
      if (bytes + n > MAX_INPUT) { out.push(cur); cur = ''; bytes = 0; }
      cur += ch;
      bytes += n;
    }
    if (cur) out.push(cur);
    return out;
  }

  function ensureTerminal() {
    if (term) return;
    term = new window.Terminal({ convertEol: false, scrollback: 5000 });
    fit = new window.FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open($('terminal-box'));
    term.onData((d) => {
      if (!state.current) return;
      for (const p of pieces(d)) send({ type: 'terminal.input', id: state.current, data: p });
    });
    term.onResize(({ cols, rows }) => {
      if (state.current) send({ type: 'terminal.resize', id: state.current, cols, rows });
    });
    new ResizeObserver(() => fit.fit()).observe($('terminal-box'));
  }

  // Output messages carry at most 2 KiB each. They are joined while the
  // terminal parses the previous batch, so it takes one large write at a time
  // instead of one small write (and one callback) a message.
  let pending = [], pendingShown = 0, writing = false;
  // `counts`: whether the text is the computer's output (state.shown).
  function queueOutput(data, counts = true) {
    pending.push(data);
    if (counts) {
      pendingShown += data.length;
      state.received += data.length;
      state.outputs++;
    }
    if (!writing) writeBatch();
  }
  function writeBatch() {
    if (!pending.length) {
      writing = false;
      return;
    }
    writing = true;
    const data = pending.length === 1 ? pending[0] : pending.join('');
    const shown = pendingShown;
    pending = [];
    pendingShown = 0;
    term.write(data, () => {
      state.shown += shown;
      writeBatch();
    });
  }

  // The size the panel fits, within what the computer accepts.
  function panelSize() {
    ensureTerminal();
    const d = fit.proposeDimensions() || { cols: 80, rows: 24 };
    return { cols: Math.min(1000, Math.max(2, d.cols || 80)), rows: Math.min(1000, Math.max(1, d.rows || 24)) };
  }

  function showShells() {
    const sel = $('terminal-shells');
    sel.innerHTML = '';
    for (const s of state.shells) {
      const o = document.createElement('option');
      o.value = s.id;
      o.textContent = `${s.id.slice(0, 8)} (${s.cols}x${s.rows})${s.id === state.current ? ' *' : ''}`;
      sel.appendChild(o);
    }
  }

  const api = {
    // One message of the terminal channel; true when it was the panel's.
    handle(msg) {
      switch (msg.type) {
        case 'terminal.state':
          state.allowed = msg.allowed === true;
          state.shells = Array.isArray(msg.shells) ? msg.shells : [];
          showShells();
          $('terminal-controls').hidden = !state.allowed;
          status(state.allowed ? '' : 'Terminal access is off on this computer. Turn it on there with ' +
                 '"tavilo-local allow-terminal on", then connect again.');
          return true;
        case 'terminal.attached':
          ensureTerminal();
          state.current = String(msg.id);
          pending = [];
          pendingShown = 0;
          term.reset();
          term.write(String(msg.scrollback || ''));
          // The console keeps the size it had; the panel's own size wins.
          if (msg.cols !== term.cols || msg.rows !== term.rows) {
            send({ type: 'terminal.resize', id: state.current, cols: term.cols, rows: term.rows });
          }
          send({ type: 'terminal.list' });
          term.focus();
          return true;
        case 'terminal.output':
          if (term && msg.id === state.current) queueOutput(String(msg.data || ''));
          return true;
        case 'terminal.closed':
          state.closed.push(String(msg.id));
          if (msg.id === state.current) {
            state.current = '';
            if (term) queueOutput('\r\n[closed]\r\n', false);
          }
          send({ type: 'terminal.list' });
          return true;
        case 'terminal.error':
          state.errors.push({ message: String(msg.message || ''), id: msg.id || '' });
          status(String(msg.message || '') + (HINTS[msg.message] || ''));
          return true;
      }
      return false;
    },
    list: () => send({ type: 'terminal.list' }),
    open: () => send({ type: 'terminal.open', ...panelSize() }),
    attach: (id) => send({ type: 'terminal.attach', id: id || $('terminal-shells').value }),
    close: (id) => send({ type: 'terminal.close', id: id || state.current }),
    // Types as the keyboard would.
    type: (text) => {
      ensureTerminal();
      if (!state.current) return false;
      for (const p of pieces(text)) send({ type: 'terminal.input', id: state.current, data: p });
      return true;
    },
    // Sets the panel's size in pixels; the terminal follows it.
    setPanelSize: (w, h) => {
      $('terminal-box').style.width = `${w}px`;
      $('terminal-box').style.height = `${h}px`;
      ensureTerminal();
      fit.fit();
      return { cols: term.cols, rows: term.rows };
    },
    // The terminal's screen and scrollback as lines of text.
    text: () => {
      if (!term) return '';
      const b = term.buffer.active, lines = [];
      for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
      return lines.join('\n');
    },
    state: () => ({ ...state, cols: term ? term.cols : 0, rows: term ? term.rows : 0 }),
  };
  window.terminalPanel = api;

  const start = () => {
    (document.getElementById('panels') || document.body).appendChild(panel);
    status('Connect to see the computer\'s consoles.');
    $('terminal-open').onclick = () => api.open();
    $('terminal-attach').onclick = () => api.attach();
    $('terminal-close').onclick = () => api.close();
    $('terminal-list').onclick = () => api.list();
    emit({ type: 'terminal-panel', ready: true });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
