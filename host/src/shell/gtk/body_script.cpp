/*
 * Produces the page script with the internal scheme filled in. The script wraps window.fetch and
 * XMLHttpRequest's open, setRequestHeader, send, abort and readyState. open records per request
 * whether its body may be converted, and send converts a FormData or Blob body into a byte array
 * before calling the native send. abort and readyState then cover the time while that conversion
 * runs. A FormData body becomes a multipart body with one part per entry, CRLF line breaks in
 * names and string values, and percent-escaped quotes and line breaks in names and file names.
 * File parts carry their own type or application/octet-stream, and a closing boundary ends the
 * body.
 */
#include "body_script.hpp"

namespace velmora {

namespace {

// The marker the script carries where the scheme belongs; with scheme "app" the script's SCHEME
// constant becomes 'app:', matching URL.protocol, which includes the colon.
constexpr std::string_view kPlaceholder = "@SCHEME@";

// XMLHttpRequest bodies are converted only for asynchronous requests whose method is not GET or
// HEAD and whose URL resolves to the internal scheme. A second send while a conversion is pending
// throws InvalidStateError, and a new open marks the pending conversion cancelled so its result is
// dropped. During a conversion, abort shows DONE, fires abort and loadend, then shows UNSENT. A
// failed read ends at DONE with an error event. For fetch, headers come from init.headers, else
// from the Request. A Content-Type the page set is kept, and an unreadable body rejects with a
// TypeError.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const SCHEME = '@SCHEME@:';
  const XHR = window.XMLHttpRequest;
  const nativeFetch = window.fetch;
  if (typeof nativeFetch !== 'function' || typeof XHR !== 'function') return;

  const encoder = new TextEncoder();
  const isInternal = (url) => {
    try {
      return new URL(String(url), document.baseURI).protocol === SCHEME;
    } catch (e) {
      return false;
    }
  };
  const needsBytes = (body) => body instanceof FormData || body instanceof Blob;

  // As browsers encode form data: CRLF line breaks in names and text values, and the
  // characters that would end a quoted name or file name escaped.
  const crlf = (s) => s.replace(/\r\n|\r|\n/g, '\r\n');
  const quoted = (s) => s.replace(/\n/g, '%0A').replace(/\r/g, '%0D').replace(/"/g, '%22');
  const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  const newBoundary = () =>
    '----VelmoraFormBoundary' +
    Array.from(crypto.getRandomValues(new Uint8Array(24)), (b) => ALPHABET[b % ALPHABET.length]).join('');

  // The bytes of a Blob or FormData body and the Content-Type they travel with. FormData
  // entries are taken at the call, as a browser takes them when the request is sent.
  const toBytes = (body) => {
    if (body instanceof Blob) {
      return body.arrayBuffer().then((buffer) => ({ bytes: new Uint8Array(buffer), type: body.type }));
    }
    const entries = Array.from(body.entries());
    const boundary = newBoundary();
    return Promise.all(entries.map(([, value]) => (typeof value === 'string' ? null : value.arrayBuffer()))).then(
      (contents) => {
        const parts = [];
        entries.forEach(([name, value], i) => {
          let head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + quoted(crlf(name)) + '"';
          if (typeof value === 'string') {
            parts.push(encoder.encode(head + '\r\n\r\n' + crlf(value) + '\r\n'));
            return;
          }
          head += '; filename="' + quoted(value.name) + '"\r\nContent-Type: ' +
                  (value.type || 'application/octet-stream') + '\r\n\r\n';
          parts.push(encoder.encode(head), new Uint8Array(contents[i]), encoder.encode('\r\n'));
        });
        parts.push(encoder.encode('--' + boundary + '--\r\n'));
        const bytes = new Uint8Array(parts.reduce((n, part) => n + part.byteLength, 0));
        let at = 0;
        for (const part of parts) {
          bytes.set(part, at);
          at += part.byteLength;
        }
        return { bytes, type: 'multipart/form-data; boundary=' + boundary };
      });
  };

  window.fetch = function fetch(input, init) {
    const body = init != null ? init.body : undefined;
    if (!needsBytes(body) || !isInternal(input instanceof Request ? input.url : input)) {
      return nativeFetch.apply(this, arguments);
    }
    return toBytes(body).then(
      ({ bytes, type }) => {
        const headers = new Headers(
          init.headers !== undefined ? init.headers : input instanceof Request ? input.headers : undefined);
        // A type the page set itself wins, as it does in a browser.
        if (type && !headers.has('Content-Type')) headers.set('Content-Type', type);
        return nativeFetch.call(this, input, Object.assign({}, init, { headers, body: bytes }));
      },
      () => {
        throw new TypeError('Load failed: the request body could not be read');
      });
  };

  const proto = XHR.prototype;
  const native = {
    open: proto.open,
    send: proto.send,
    setRequestHeader: proto.setRequestHeader,
    abort: proto.abort,
    readyState: Object.getOwnPropertyDescriptor(proto, 'readyState'),
  };
  // Per request: whether its body is converted, whether the page set a Content-Type, the
  // conversion under way, and the readyState shown while the native object lags behind.
  const states = new WeakMap();

  // What a browser does when a sent request ends before any answer: DONE, then the event and
  // loadend on the upload object and on the request. The state is shown, since the native
  // request was never sent and still says OPENED.
  const endEarly = (xhr, state, type, finalState) => {
    state.shownState = 4;
    xhr.dispatchEvent(new Event('readystatechange'));
    for (const target of [xhr.upload, xhr]) {
      target.dispatchEvent(new ProgressEvent(type));
      target.dispatchEvent(new ProgressEvent('loadend'));
    }
    state.shownState = finalState;
  };

  proto.open = function open(method, url) {
    const result = native.open.apply(this, arguments);
    const previous = states.get(this);
    if (previous && previous.pending) previous.pending.cancelled = true;
    const async = arguments.length < 3 || Boolean(arguments[2]);
    states.set(this, {
      convert: async && !/^(GET|HEAD)$/i.test(String(method)) && isInternal(url),
      typeSet: false,
      pending: null,
      sent: false,
      shownState: undefined,
    });
    return result;
  };

  proto.setRequestHeader = function setRequestHeader(name) {
    const result = native.setRequestHeader.apply(this, arguments);
    const state = states.get(this);
    if (state && /^content-type$/i.test(String(name))) state.typeSet = true;
    return result;
  };

  proto.send = function send(body) {
    const state = states.get(this);
    if (!state || !state.convert || state.sent || !needsBytes(body)) return native.send.apply(this, arguments);
    if (state.pending || state.shownState !== undefined) {
      throw new DOMException('The object is in an invalid state.', 'InvalidStateError');
    }
    const xhr = this;
    const pending = { cancelled: false };
    state.pending = pending;
    toBytes(body).then(
      ({ bytes, type }) => {
        if (pending.cancelled) return;
        state.pending = null;
        if (type && !state.typeSet) native.setRequestHeader.call(xhr, 'Content-Type', type);
        state.sent = true;
        native.send.call(xhr, bytes);
      },
      () => {
        if (pending.cancelled) return;
        state.pending = null;
        endEarly(xhr, state, 'error', 4);
      });
  };

  proto.abort = function abort() {
    const state = states.get(this);
    if (state && state.pending) {
      state.pending.cancelled = true;
      state.pending = null;
      endEarly(this, state, 'abort', 0);
      return;
    }
    return native.abort.apply(this, arguments);
  };

  Object.defineProperty(proto, 'readyState', Object.assign({}, native.readyState, {
    get() {
      const state = states.get(this);
      return state && state.shownState !== undefined ? state.shownState : native.readyState.get.call(this);
    },
  }));
})();
)JS";

}  // namespace

// Returns a fresh copy on each call, with every occurrence of the placeholder replaced; kScript
// itself is a constant view and is never changed.
std::string bodyScript(std::string_view scheme) {
    std::string script(kScript);
    for (size_t at = script.find(kPlaceholder); at != std::string::npos; at = script.find(kPlaceholder, at))
        script.replace(at, kPlaceholder.size(), scheme);
    return script;
}

}  // namespace velmora
