/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

interface Window {
  /** Backend origin, injected into the start page by the desktop host. */
  __DESKTOP_BACKEND__?: string
  /** WebSocket URL of the backend ("ws(s)://host/ws"), injected by the desktop host. */
  __DESKTOP_WS__?: string
}
