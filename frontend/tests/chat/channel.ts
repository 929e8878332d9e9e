import { vi } from 'vitest'
import { realtime } from '@/stores/realtime'
import { FakeWebSocket } from '../helpers/fake-websocket'

/**
 * Connects the application's one real-time channel to a fake socket whose server side the
 * test plays, so that pages receive notifications exactly as they would from the backend.
 */
export async function connectChannel(token = 'tok'): Promise<{ socket: FakeWebSocket; push: (event: string, data: unknown) => void }> {
  FakeWebSocket.instances = []
  vi.stubGlobal('WebSocket', FakeWebSocket)
  window.__DESKTOP_WS__ = 'ws://127.0.0.1:8600/ws'
  vi.spyOn(console, 'log').mockImplementation(() => undefined)
  const connected = realtime.connect(token)
  await vi.waitFor(() => {
    if (FakeWebSocket.instances.length === 0) throw new Error('no socket yet')
  })
  const socket = FakeWebSocket.instances.at(-1)!
  socket.serverOpen()
  await vi.waitFor(() => {
    if (socket.requests().length === 0) throw new Error('no authentication yet')
  })
  socket.answer(socket.lastRequestId(), { code: 0, message: '', data: { user_id: 1 } })
  await connected
  return { socket, push: (event, data) => socket.serverPush({ type: 'notify', event, data }) }
}

export function disconnectChannel(): void {
  realtime.disconnect()
  realtime.notifyHandlers.clear()
  realtime.connectionHandlers.length = 0
  delete window.__DESKTOP_WS__
}
