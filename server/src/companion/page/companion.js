'use strict';

// The answer's light markdown, read as the desktop overlay reads it: paragraph lines, bullet
// items and fenced code; inside lines emphasis, strong, strikethrough, underline (underscores),
// code spans and links.
// Everything becomes DOM nodes with text content only, never HTML, and a link becomes a link
// only for http, https and mailto.
const TovrinMarkdown = (() => {
  const isBlank = (c) => c === ' ' || c === '\t';

  function trimBlanks(line) {
    let begin = 0;
    let end = line.length;
    while (begin < end && isBlank(line[begin])) ++begin;
    while (end > begin && isBlank(line[end - 1])) --end;
    return line.slice(begin, end);
  }

  function blocks(markdown) {
    const result = [];
    let code = null;
    for (const line of markdown.split('\n')) {
      const trimmed = trimBlanks(line);
      if (trimmed.startsWith('```')) {
        if (code === null) {
          code = [];
        } else {
          result.push({ kind: 'code', text: code.join('\n') });
          code = null;
        }
      } else if (code !== null) {
        code.push(line);
      } else if (trimmed === '') {
        continue;
      } else if (trimmed.startsWith('- ') || trimmed.startsWith('* ') || trimmed.startsWith('\u2022 ')) {
        result.push({ kind: 'bullet', text: trimmed.slice(2) });
      } else {
        result.push({ kind: 'text', text: trimmed });
      }
    }
    if (code !== null) result.push({ kind: 'code', text: code.join('\n') });
    return result;
  }

  const punctuation = /[!-\/:-@\[-`{-~\u2000-\u206f\u2e00-\u2e7f\p{P}]/u;
  const whitespace = /\s/u;
  const entities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

  function plain(text) {
    return { text, strong: false, emphasis: false, strikethrough: false, underline: false, code: false, link: '' };
  }

  function sameFormat(a, b) {
    return a.strong === b.strong && a.emphasis === b.emphasis && a.strikethrough === b.strikethrough &&
      a.underline === b.underline && a.code === b.code && a.link === b.link;
  }

  // Finds the closing run for a delimiter run of `char` and `length` at `from`.
  function findCloser(s, from, char, length) {
    for (let i = from; i < s.length; ++i) {
      const c = s[i];
      if (c === '\\') { ++i; continue; }
      if (c === '`') {
        const run = runLength(s, i, '`');
        const close = s.indexOf('`'.repeat(run), i + run);
        if (close >= 0) { i = close + run - 1; continue; }
        i += run - 1;
        continue;
      }
      if (c !== char) continue;
      const run = runLength(s, i, char);
      if (canClose(s, i, run, char) && (char === '~' ? run === length : run >= length)) return i;
      i += run - 1;
    }
    return -1;
  }

  function runLength(s, at, char) {
    let n = 0;
    while (s[at + n] === char) ++n;
    return n;
  }

  function flanking(s, at, run) {
    const before = at > 0 ? s[at - 1] : ' ';
    const after = at + run < s.length ? s[at + run] : ' ';
    const left = !whitespace.test(after) &&
      (!punctuation.test(after) || whitespace.test(before) || punctuation.test(before));
    const right = !whitespace.test(before) &&
      (!punctuation.test(before) || whitespace.test(after) || punctuation.test(after));
    return { left, right, before, after };
  }

  function canOpen(s, at, run, char) {
    const f = flanking(s, at, run);
    if (char === '_') return f.left && (!f.right || punctuation.test(f.before));
    return f.left;
  }

  function canClose(s, at, run, char) {
    const f = flanking(s, at, run);
    if (char === '_') return f.right && (!f.left || punctuation.test(f.after));
    return f.right;
  }

  // "[text](destination "title")" at `at`: {text, destination, end} or null.
  function linkAt(s, at) {
    let depth = 0;
    let i = at;
    for (; i < s.length; ++i) {
      if (s[i] === '\\') { ++i; continue; }
      if (s[i] === '[') ++depth;
      else if (s[i] === ']' && --depth === 0) break;
    }
    if (i >= s.length || s[i + 1] !== '(') return null;
    const text = s.slice(at + 1, i);
    let j = i + 2;
    while (isBlank(s[j] || '')) ++j;
    let destination = '';
    if (s[j] === '<') {
      const close = s.indexOf('>', j);
      if (close < 0) return null;
      destination = s.slice(j + 1, close);
      j = close + 1;
    } else {
      let parens = 0;
      for (; j < s.length; ++j) {
        const c = s[j];
        if (c === '\\' && j + 1 < s.length) { destination += s[++j]; continue; }
        if (whitespace.test(c)) break;
        if (c === '(') ++parens;
        if (c === ')') { if (parens === 0) break; --parens; }
        destination += c;
      }
    }
    while (isBlank(s[j] || '')) ++j;
    if (s[j] === '"' || s[j] === "'") {
      const close = s.indexOf(s[j], j + 1);
      if (close < 0) return null;
      j = close + 1;
      while (isBlank(s[j] || '')) ++j;
    }
    if (s[j] !== ')') return null;
    return { text, destination, end: j + 1 };
  }

  function decodeEntity(s, at) {
    const match = /^&(?:#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|([A-Za-z]{2,8}));/.exec(s.slice(at, at + 12));
    if (!match) return null;
    let text = null;
    if (match[1] || match[2]) {
      const code = parseInt(match[1] || match[2], match[1] ? 10 : 16);
      text = code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : '\ufffd';
    } else if (entities[match[3]]) {
      text = entities[match[3]];
    }
    return text === null ? null : { text, end: at + match[0].length };
  }

  // The spans of `s` in `format` (one object of flags and link).
  function parse(s, format, out) {
    let text = '';
    const emit = () => {
      if (text) out.push(Object.assign({}, format, { text }));
      text = '';
    };
    for (let i = 0; i < s.length;) {
      const c = s[i];
      if (c === '\\' && i + 1 < s.length && /[!-\/:-@\[-`{-~]/.test(s[i + 1])) {
        text += s[i + 1];
        i += 2;
        continue;
      }
      if (c === '&') {
        const entity = decodeEntity(s, i);
        if (entity) { text += entity.text; i = entity.end; continue; }
      }
      if (c === '`') {
        const run = runLength(s, i, '`');
        let close = s.indexOf('`'.repeat(run), i + run);
        while (close >= 0 && s[close + run] === '`') close = s.indexOf('`'.repeat(run), close + runLength(s, close, '`'));
        if (close >= 0) {
          emit();
          let content = s.slice(i + run, close);
          if (content.length > 1 && content.startsWith(' ') && content.endsWith(' ') && content.trim() !== '')
            content = content.slice(1, -1);
          out.push(Object.assign({}, format, { text: content, code: true }));
          i = close + run;
          continue;
        }
        text += s.slice(i, i + run);
        i += run;
        continue;
      }
      if (c === '!' && s[i + 1] === '[') {
        const link = linkAt(s, i + 1);
        if (link) { i = link.end; continue; } // images are never loaded, nor shown
      }
      if (c === '[') {
        const link = linkAt(s, i);
        if (link) {
          emit();
          parse(link.text, Object.assign({}, format, { link: link.destination }), out);
          i = link.end;
          continue;
        }
      }
      if (c === '<') {
        const auto = /^<((?:https?|mailto):[^\s<>]*)>/i.exec(s.slice(i));
        if (auto) {
          emit();
          out.push(Object.assign({}, format, { text: auto[1], link: auto[1] }));
          i += auto[0].length;
          continue;
        }
      }
      if (c === '*' || c === '_' || c === '~') {
        const run = runLength(s, i, c);
        if ((c !== '~' || run <= 2) && canOpen(s, i, run, c)) {
          const tries = c === '~' ? [run] : [Math.min(run, 3), 2, 1].filter((n, k, a) => n <= run && a.indexOf(n) === k);
          let done = false;
          for (const want of tries) {
            const close = findCloser(s, i + run, c, want);
            if (close < 0) continue;
            emit();
            text += s.slice(i, i + run - want); // an opener longer than needed keeps the rest as text
            emit();
            const inner = Object.assign({}, format);
            if (c === '~') inner.strikethrough = true;
            if (c === '_') inner.underline = true; // as the overlay draws underscores
            if (c === '*' && want >= 2) inner.strong = true;
            if (c === '*' && want !== 2) inner.emphasis = true;
            parse(s.slice(i + run, close), inner, out);
            i = close + want;
            done = true;
            break;
          }
          if (done) continue;
        }
        text += s.slice(i, i + run);
        i += run;
        continue;
      }
      text += c;
      ++i;
    }
    emit();
    return out;
  }

  function inline(line) {
    let lead = 0;
    while (lead < line.length && isBlank(line[lead])) ++lead;
    let body = line.slice(lead);
    const spans = lead > 0 ? [plain(line.slice(0, lead))] : [];
    if (body.trim() === '') return spans.length === 0 && body !== '' ? [plain(body)] : spans;
    // A reference definition is not a link here: the line stays as written.
    if (/^\[[^\]]+\]:/.test(body)) return spans.concat([plain(body)]);
    while (body.length && isBlank(body[body.length - 1])) body = body.slice(0, -1);

    const parsed = [];
    for (const span of parse(body, plain(''), [])) {
      if (parsed.length && sameFormat(parsed[parsed.length - 1], span)) parsed[parsed.length - 1].text += span.text;
      else parsed.push(span);
    }
    if (!parsed.some((span) => span.text.trim() !== '')) return spans.concat([plain(body)]);
    if (spans.length && sameFormat(spans[spans.length - 1], parsed[0])) spans[spans.length - 1].text += parsed.shift().text;
    return spans.concat(parsed);
  }

  const chopBlanks = (s) => { while (s.length && isBlank(s[s.length - 1])) s = s.slice(0, -1); return s; };

  // Where the code span opened by `run` backticks closes: the next run of exactly as many.
  function codeSpanCloser(s, from, run) {
    for (let i = from; i < s.length;) {
      const n = runLength(s, i, '`');
      if (n === run) return i;
      i += n > 0 ? n : 1;
    }
    return -1;
  }

  // One line of a growing answer with the markers still open at its end closed. An opener right
  // inside another of its kind is left out instead ("**a *b***" would not read the same).
  function closeOpenMarkers(line) {
    const open = [];
    const s = chopBlanks(line);
    const finish = (text) => {
      let closers = '';
      for (let k = open.length - 1; k >= 0; --k) {
        const o = open[k];
        if (k > 0 && open[k - 1].marker === o.marker) text = text.slice(0, o.at) + text.slice(o.at + o.length);
        else closers += o.marker.repeat(o.length);
      }
      return text + closers;
    };
    for (let i = 0; i < s.length;) {
      const c = s[i];
      if (c === '\\') { i += 2; continue; }
      if (c === '`') {
        const run = runLength(s, i, c);
        const close = codeSpanCloser(s, i + run, run);
        if (close >= 0) { i = close + run; continue; }
        if (s.slice(i + run).trim() === '') return finish(chopBlanks(s.slice(0, i)));
        let partial = 0;
        while (partial < s.length - i - run && s[s.length - 1 - partial] === '`') ++partial;
        return finish(s + '`'.repeat(run - partial));
      }
      if (c === '*' || c === '_' || c === '~') {
        const run = runLength(s, i, c);
        const top = open[open.length - 1];
        if (top && top.marker === c && canClose(s, i, run, c)) {
          if (run >= top.length) open.pop();
          else top.length -= run;
        } else if (i + run === s.length) {
          return finish(chopBlanks(s.slice(0, i)));
        } else if (canOpen(s, i, run, c) && (c !== '~' || run <= 2)) {
          open.push({ marker: c, length: run, at: i });
        }
        i += run;
        continue;
      }
      ++i;
    }
    return finish(s);
  }

  // The answer as shown while it still grows: on its last line a marker still open is closed
  // after the text so far, and one with nothing after it yet, or a fence or bullet marker being
  // typed, is left out until more comes.
  function streaming(markdown) {
    const start = markdown.lastIndexOf('\n') + 1;
    let inFence = false;
    for (const line of markdown.slice(0, start).split('\n').slice(0, -1))
      if (trimBlanks(line).startsWith('```')) inFence = !inFence;
    const line = markdown.slice(start);
    const trimmed = trimBlanks(line);
    if (inFence || trimmed.startsWith('```')) return markdown;
    if (trimmed === '`' || trimmed === '``' || trimmed === '-' || trimmed === '\u2022') return markdown.slice(0, start);
    return markdown.slice(0, start) + closeOpenMarkers(line);
  }

  function isOpenable(url) {
    try {
      const scheme = new URL(url).protocol.toLowerCase();
      return scheme === 'http:' || scheme === 'https:' || scheme === 'mailto:';
    } catch (e) {
      return false;
    }
  }

  function spanNode(span) {
    let node = document.createTextNode(span.text);
    const wrap = (tag) => {
      const element = document.createElement(tag);
      element.appendChild(node);
      node = element;
    };
    if (span.code) wrap('code');
    if (span.strikethrough) wrap('s');
    if (span.underline) wrap('u');
    if (span.emphasis) wrap('em');
    if (span.strong) wrap('strong');
    if (span.link && isOpenable(span.link)) {
      const anchor = document.createElement('a');
      anchor.href = span.link;
      anchor.rel = 'noopener noreferrer';
      anchor.target = '_blank';
      anchor.appendChild(node);
      node = anchor;
    }
    return node;
  }

  function fillLine(element, text) {
    for (const span of inline(text)) element.appendChild(spanNode(span));
    return element;
  }

  // Replaces the children of `container` with the rendered `markdown`.
  function render(markdown, container) {
    const fragment = document.createDocumentFragment();
    let list = null;
    for (const block of blocks(markdown)) {
      if (block.kind === 'bullet') {
        if (!list) {
          // A list takes the direction of its first line (its bullets and indent with it), a
          // paragraph that of its own text: Arabic or Hebrew reads from the right.
          list = fragment.appendChild(document.createElement('ul'));
          list.dir = 'auto';
        }
        list.appendChild(fillLine(document.createElement('li'), block.text));
        continue;
      }
      list = null;
      if (block.kind === 'code') {
        const pre = fragment.appendChild(document.createElement('pre'));
        pre.appendChild(document.createElement('code')).textContent = block.text;
      } else {
        const paragraph = fragment.appendChild(fillLine(document.createElement('p'), block.text));
        paragraph.dir = 'auto';
      }
    }
    container.replaceChildren(fragment);
  }

  return { blocks, inline, streaming, isOpenable, render };
})();
window.TovrinMarkdown = TovrinMarkdown;

// The page: pairs with the secret in the address's fragment (and drops it from the address at
// once), then follows the user's answers over a server-sent event stream that resumes where it
// stopped when the connection comes back.
(() => {
  const states = {
    connecting: 'Connecting…',
    waiting: 'Waiting for a question…',
    answering: 'Answering…',
    lost: 'Connection lost, reconnecting…',
    unpaired: "This phone isn't paired. Show the pairing code on your computer and scan it again.",
  };
  const sizes = [16, 18, 20, 24, 28, 32, 38, 44, 52];
  const stateLine = document.getElementById('state');
  const questionBox = document.getElementById('question');
  const answerBox = document.getElementById('answer');
  const noticeLine = document.getElementById('notice');

  let answer = '';
  let answering = false;
  let source = null;
  let renderQueued = false;
  let wakeLock = null;

  function setState(kind, text) {
    stateLine.dataset.kind = kind;
    stateLine.textContent = text || states[kind];
  }

  function stored(key, fallback) {
    try {
      return localStorage.getItem(key) || fallback;
    } catch (e) {
      return fallback;
    }
  }

  function store(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {
      // private mode: the choice lasts for this visit
    }
  }

  let size = Math.max(0, sizes.indexOf(Number(stored('tovrin-companion-size', '24'))));
  function applySize() {
    document.documentElement.style.setProperty('--size', sizes[size] + 'px');
    document.getElementById('smaller').disabled = size === 0;
    document.getElementById('larger').disabled = size === sizes.length - 1;
    store('tovrin-companion-size', String(sizes[size]));
  }
  document.getElementById('smaller').addEventListener('click', () => { size = Math.max(0, size - 1); applySize(); });
  document.getElementById('larger').addEventListener('click', () => { size = Math.min(sizes.length - 1, size + 1); applySize(); });
  applySize();

  function applyTheme(theme) {
    document.documentElement.dataset.theme = theme;
    store('tovrin-companion-theme', theme);
  }
  document.getElementById('theme').addEventListener('click', () =>
    applyTheme(document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark'));
  applyTheme(stored('tovrin-companion-theme', 'dark'));

  function renderAnswer() {
    renderQueued = false;
    const nearBottom = window.innerHeight + window.scrollY >= document.body.scrollHeight - 80;
    TovrinMarkdown.render(answering ? TovrinMarkdown.streaming(answer) : answer, answerBox);
    if (nearBottom && answering) window.scrollTo(0, document.body.scrollHeight);
  }

  function queueRender() {
    if (renderQueued) return;
    renderQueued = true;
    requestAnimationFrame(renderAnswer);
    setTimeout(() => { if (renderQueued) renderAnswer(); }, 100); // hidden tabs get no frames
  }

  async function keepAwake() {
    if (!('wakeLock' in navigator) || wakeLock || document.visibilityState !== 'visible') return;
    try {
      wakeLock = await navigator.wakeLock.request('screen');
      wakeLock.addEventListener('release', () => { wakeLock = null; });
    } catch (e) {
      wakeLock = null; // not allowed here (battery saver, or not a secure page)
    }
  }
  document.addEventListener('visibilitychange', keepAwake);

  function data(event) {
    try {
      return JSON.parse(event.data).text || '';
    } catch (e) {
      return '';
    }
  }

  function connect() {
    if (source) source.close();
    setState('connecting');
    source = new EventSource('/companion/events');
    source.addEventListener('ready', (event) => {
      let open = false;
      try { open = JSON.parse(event.data).answering === true; } catch (e) { open = false; }
      answering = answering && open;
      setState(answering ? 'answering' : 'waiting');
      keepAwake();
    });
    source.addEventListener('question', (event) => {
      questionBox.textContent = data(event);
      questionBox.hidden = false;
      noticeLine.hidden = true;
      answer = '';
      answering = true;
      answerBox.replaceChildren();
      window.scrollTo(0, 0);
      setState('answering');
    });
    source.addEventListener('piece', (event) => {
      answer += data(event);
      queueRender();
    });
    source.addEventListener('end', (event) => {
      const message = data(event);
      answering = false;
      renderAnswer();
      noticeLine.textContent = message;
      noticeLine.hidden = !message;
      setState('waiting');
    });
    source.addEventListener('error', () => {
      if (source.readyState === EventSource.CONNECTING) {
        setState('lost');
        return;
      }
      // Closed for good: refused (signed out, forgotten, expired) or a server not answering.
      source.close();
      checkPairing();
    });
  }

  async function checkPairing() {
    try {
      const response = await fetch('/companion/status', { credentials: 'same-origin', cache: 'no-store' });
      if (response.status === 401) {
        setState('unpaired');
        return;
      }
      if (response.ok) {
        connect();
        return;
      }
    } catch (e) {
      // the server is away
    }
    setState('lost');
    setTimeout(checkPairing, 3000);
  }

  async function pair(secret) {
    try {
      const response = await fetch('/companion/session', {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ secret }),
      });
      if (response.ok) {
        connect();
        return;
      }
    } catch (e) {
      // fall through: maybe this phone is paired already
    }
    checkPairing();
  }

  const secret = location.hash.slice(1);
  if (secret) {
    // The secret is single-use; it leaves the address bar and the history before anything else.
    history.replaceState(null, '', location.pathname + location.search);
    pair(secret);
  } else {
    checkPairing();
  }
})();
