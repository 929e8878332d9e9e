// Checks run inside the desktop window. Each reports "ok NAME" or "FAIL NAME: detail" to the
// test program, which writes the lines to its report file for smoke.sh.
'use strict';

const report = (name, ok, detail) =>
  fetch('/__smoke/report', { method: 'POST', body: ok ? `ok ${name}` : `FAIL ${name}: ${detail}` });

// `fn` resolves to true, or to a text saying what was wrong.
async function check(name, fn) {
  let result;
  try {
    result = await fn();
  } catch (e) {
    result = 'threw ' + (e && e.stack ? e.stack : e);
  }
  await report(name, result === true, result);
}

const sameBytes = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
// The test program's streamed answers carry this byte at offset i.
const pattern = (i) => (i * 131 + Math.floor(i / 65536)) & 255;

const utf8 = new TextEncoder();

// A file with NUL and high bytes, and a line that looks like a multipart boundary.
const fileBytes = new Uint8Array([
  0, 0, 255, 128, 13, 10,
  ...utf8.encode('\r\n--boundary\r\n'),
  ...Array.from({ length: 600 }, (_, i) => (i * 37 + 11) & 255),
]);

const makeForm = () => {
  const form = new FormData();
  form.append('note', '备注 "quoted"\nsecond line');
  form.append('file', new File([fileBytes], 'report (v2).bin', { type: 'application/x-smoke' }));
  form.append('blob', new Blob([fileBytes.subarray(0, 5)]));
  form.append('named', new File(['x'], 'résumé 文件.txt', { type: 'text/plain' }));
  return form;
};

const indexOfBytes = (haystack, needle) => {
  outer: for (let i = 0; i + needle.length <= haystack.length; i++) {
    for (let j = 0; j < needle.length; j++) if (haystack[i + j] !== needle[j]) continue outer;
    return i;
  }
  return -1;
};

// Parses the multipart body the backend received with the browser's own parser. That parser
// rejects file names outside ASCII, so the part with a UTF-8 name is checked byte for byte.
async function verifyForm(bytes, type) {
  if (!/^multipart\/form-data; boundary=\S+$/.test(type || '')) return 'content type ' + type;
  const boundary = type.slice(type.indexOf('=') + 1);
  const named = utf8.encode(`--${boundary}\r\nContent-Disposition: form-data; name="named"; ` +
    'filename="résumé 文件.txt"\r\nContent-Type: text/plain\r\n\r\nx\r\n');
  if (indexOfBytes(bytes, named) < 0) return 'no part named "named" with its UTF-8 file name';
  const form = await new Response(bytes, { headers: { 'Content-Type': type } }).formData();
  const note = form.get('note');
  const file = form.get('file');
  const blob = form.get('blob');
  if (note !== '备注 "quoted"\r\nsecond line') return 'note ' + JSON.stringify(note);
  if (!(file instanceof File) || file.name !== 'report (v2).bin' || file.type !== 'application/x-smoke') {
    return `file part ${file && file.name} ${file && file.type}`;
  }
  if (!sameBytes(new Uint8Array(await file.arrayBuffer()), fileBytes)) return 'file bytes differ';
  if (!(blob instanceof File) || blob.name !== 'blob' || blob.type !== 'application/octet-stream') {
    return `blob part ${blob && blob.name} ${blob && blob.type}`;
  }
  if (!sameBytes(new Uint8Array(await blob.arrayBuffer()), fileBytes.subarray(0, 5))) return 'blob bytes differ';
  return true;
}

async function viaFetch(body, headers) {
  const res = await fetch('/api/echo', { method: 'POST', body, headers });
  return {
    status: res.status,
    type: res.headers.get('X-Echo-Content-Type'),
    custom: res.headers.get('X-Echo-Custom'),
    bytes: new Uint8Array(await res.arrayBuffer()),
  };
}

// The way axios sends: an asynchronous XMLHttpRequest with headers and a response type.
function viaXhr(body, headers) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/echo');
    xhr.responseType = 'arraybuffer';
    for (const [name, value] of Object.entries(headers)) xhr.setRequestHeader(name, value);
    xhr.onload = () =>
      resolve({
        status: xhr.status,
        type: xhr.getResponseHeader('X-Echo-Content-Type'),
        custom: xhr.getResponseHeader('X-Echo-Custom'),
        bytes: new Uint8Array(xhr.response),
      });
    xhr.onerror = () => reject(new Error('the request failed'));
    xhr.send(body);
  });
}

async function firstRun(config) {
  localStorage.setItem('smoke-nonce', config.nonce);

  await check('start-page', () => {
    if (location.href !== 'app://localhost/') return 'location ' + location.href;
    if (window.__DESKTOP_BACKEND__ !== config.backend) return 'backend global ' + window.__DESKTOP_BACKEND__;
    const title = document.getElementById('title').textContent;
    return title === 'Velmora客服' || `title ${JSON.stringify(title)} decoded as ${document.characterSet}`;
  });

  // Through the relay to the backend and back: method, headers, status and body.
  for (const [name, method, type, body] of [
    ['json-post', 'POST', 'application/json', JSON.stringify({ text: '你好', n: 1 })],
    ['put-text', 'PUT', 'text/plain;charset=UTF-8', 'line one\nline two ✓'],
  ]) {
    await check(name, async () => {
      const res = await fetch('/api/echo?q=1', { method, headers: { 'Content-Type': type, 'X-Custom': name }, body });
      const got = {
        status: res.status,
        method: res.headers.get('X-Echo-Method'),
        type: res.headers.get('X-Echo-Content-Type'),
        custom: res.headers.get('X-Echo-Custom'),
        answerType: res.headers.get('Content-Type'),
        body: await res.text(),
      };
      const want = { status: 201, method, type, custom: name, answerType: 'application/octet-stream', body };
      return JSON.stringify(got) === JSON.stringify(want) || 'got ' + JSON.stringify(got);
    });
  }

  // Bodies holding a Blob or File: these crash WebKit unless the page turns them into bytes.
  for (const [name, send] of [['formdata-fetch', viaFetch], ['formdata-xhr', viaXhr]]) {
    await check(name, async () => {
      const r = await send(makeForm(), { 'X-Custom': name });
      if (r.status !== 201 || r.custom !== name) return `status ${r.status} custom ${r.custom}`;
      return verifyForm(r.bytes, r.type);
    });
  }
  for (const [name, send] of [['blob-fetch', viaFetch], ['blob-xhr', viaXhr]]) {
    await check(name, async () => {
      const r = await send(new Blob([fileBytes], { type: 'application/x-smoke-blob' }), {});
      return (r.status === 201 && r.type === 'application/x-smoke-blob' && sameBytes(r.bytes, fileBytes)) ||
        `status ${r.status} type ${r.type} ${r.bytes.length} bytes`;
    });
  }

  // Aborted while its body is still being prepared: the events a browser fires, nothing else.
  await check('formdata-xhr-abort', () => new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    const events = [];
    xhr.open('POST', '/api/echo');
    for (const type of ['readystatechange', 'abort', 'error', 'load', 'loadend']) {
      xhr.addEventListener(type, () => events.push(`${type}:${xhr.readyState}`));
    }
    xhr.send(makeForm());
    xhr.abort();
    setTimeout(() => {
      const ok = events.join() === 'readystatechange:4,abort:4,loadend:4' && xhr.readyState === 0;
      resolve(ok || `events ${events.join()} then state ${xhr.readyState}`);
    }, 500);
  }));

  await check('stream-big', async () => {
    const size = 6 * 1024 * 1024 + 123;
    const bytes = new Uint8Array(await (await fetch('/__smoke/stream?size=' + size)).arrayBuffer());
    if (bytes.length !== size) return 'length ' + bytes.length;
    for (let i = 0; i < size; i++) if (bytes[i] !== pattern(i)) return 'wrong byte at ' + i;
    return true;
  });

  // An answer that ends before its declared length must fail, not look complete.
  for (const mode of ['abort', 'short']) {
    await check('broken-' + mode, async () => {
      try {
        const body = await (await fetch('/__smoke/broken?mode=' + mode)).arrayBuffer();
        return `a complete answer of ${body.byteLength} bytes`;
      } catch (e) {
        return true;
      }
    });
  }

  // The page gives up on a long answer; the program reports whether its writer noticed.
  await check('page-abort', async () => {
    const controller = new AbortController();
    const res = await fetch('/__smoke/slow-stream', { signal: controller.signal });
    const reader = res.body.getReader();
    const first = await reader.read();
    controller.abort();
    await reader.read().catch(() => {});
    return (first.value && first.value.length > 0) || 'no first chunk';
  });

  await check('status-codes', async () => {
    for (const code of [204, 404, 418, 500]) {
      const res = await fetch('/__smoke/status?code=' + code);
      const body = await res.text();
      const want = code === 204 ? '' : 'status ' + code;
      if (res.status !== code || res.headers.get('X-Status') !== String(code) || body !== want) {
        return `${code}: got ${res.status} ${res.headers.get('X-Status')} ${JSON.stringify(body)}`;
      }
    }
    return true;
  });

  // Each request waits inside the handler until all four are there: only handler calls that
  // run at the same time get through.
  await check('concurrent', async () => {
    const texts = await Promise.all([1, 2, 3, 4].map(() => fetch('/__smoke/barrier?n=4').then((r) => r.text())));
    return texts.every((t) => t === 'together') || texts.join();
  });

  // A redirect answer to anything but the page's own load just fails: a fetch, a frame.
  await check('redirect-subresource', async () => {
    try {
      const res = await fetch('/tenant');
      return 'fetch resolved with status ' + res.status;
    } catch (e) {
      // expected
    }
    const frame = document.createElement('iframe');
    const settled = new Promise((resolve) => {
      frame.onload = resolve;
      setTimeout(resolve, 3000);
    });
    frame.src = '/tenant';
    document.body.appendChild(frame);
    await settled;
    frame.remove();
    return location.href === 'app://localhost/' || 'navigated to ' + location.href;
  });
}

(async () => {
  const config = await (await fetch('/__smoke/config')).json();
  if (config.phase === 'second') {
    await check('storage-read', () => {
      const value = localStorage.getItem('smoke-nonce');
      return value === config.nonce || 'found ' + value;
    });
    await report('checks-done', true);
    return;
  }
  if (sessionStorage.getItem('reloaded')) {
    await report('reloaded', true);
    await fetch('/__smoke/wait?name=navigate');
    location.href = '/tenant';
    return;
  }
  await firstRun(config);
  await report('checks-done', true);
  await fetch('/__smoke/wait?name=reload');
  sessionStorage.setItem('reloaded', '1');
  location.reload();
})().catch((e) => report('page-script', false, e && e.stack ? e.stack : e));
