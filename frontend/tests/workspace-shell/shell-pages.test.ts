import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import type { InternalAxiosRequestConfig } from 'axios'
import { MessagePlugin } from 'tdesign-vue-next'
import { realtime } from '@/stores/realtime'
import { useAgentStatusStore } from '@/stores/agentStatus'
import { FakeWebSocket } from '../helpers/fake-websocket'
import { envelope, stubHttp } from '../helpers/http-stub'
import type { Reply } from '../helpers/http-stub'
import { button, input, openApp, settle, submit, type } from '../helpers/page'

const USER = { user_id: 7, username: 'agent_li', real_name: '李娜', role: 'agent', email: '', phone: '13800000002' }

let mounted: VueWrapper | undefined
let handle: (config: InternalAxiosRequestConfig) => Reply | Promise<Reply>
let stub: ReturnType<typeof stubHttp>

beforeEach(() => {
  localStorage.setItem('token', 'tok-1')
  localStorage.setItem('userInfo', JSON.stringify(USER))
  FakeWebSocket.instances = []
  vi.stubGlobal('WebSocket', FakeWebSocket)
  window.__DESKTOP_WS__ = 'ws://127.0.0.1:8600/ws'
  for (const kind of ['log', 'warn', 'error'] as const) vi.spyOn(console, kind).mockImplementation(() => undefined)
  handle = () => ({ body: envelope({}) })
  stub = stubHttp((config) => handle(config))
})

afterEach(() => {
  mounted?.unmount()
  mounted = undefined
  realtime.disconnect()
  delete window.__DESKTOP_WS__
  document.body.innerHTML = ''
})

async function open(path: string) {
  const page = await openApp(path)
  mounted = page.wrapper
  return page
}

const calls = (method: string, url: string) => stub.calls.filter((c) => c.method === method && c.url === url)

describe('workspace shell and the channel', () => {
  it('connects with the stored token, reads the presence on connection and on each change notice, and stops listening when left', async () => {
    handle = (config) => (config.url === '/user/online-status' ? { body: envelope({ status: 2 }) } : { body: envelope({}) })
    await open('/workspace/profile')
    const socket = FakeWebSocket.instances.at(-1)!
    socket.serverOpen()
    await new Promise((done) => setTimeout(done, 20))
    const auth = socket.requests()[0]!
    expect(auth.path).toBe('/api/v1/current-user')
    expect(auth.headers.Authorization).toBe('Bearer tok-1')
    socket.answer(auth.headers['X-Request-ID']!, { code: 0, data: USER })
    await settle()
    expect(calls('get', '/user/online-status')).toHaveLength(1)
    expect(document.querySelector('[data-testid="presence-switcher"]')!.textContent).toContain('忙碌')

    handle = (config) => (config.url === '/user/online-status' ? { body: envelope({ status: 1 }) } : { body: envelope({}) })
    socket.serverPush({ type: 'notify', event: 'agent_status_changed', data: { user_id: 7, status: 1 } })
    await settle()
    expect(calls('get', '/user/online-status')).toHaveLength(2)
    expect(useAgentStatusStore().statusText).toBe('在线')

    mounted!.unmount()
    mounted = undefined
    socket.serverPush({ type: 'notify', event: 'agent_status_changed', data: { user_id: 7, status: 3 } })
    await settle()
    expect(calls('get', '/user/online-status')).toHaveLength(2)
    // Leaving the workspace keeps the channel for the next page.
    expect(realtime.isConnected).toBe(true)
  })
})

describe('profile editor', () => {
  it('drops the answer of a check that a later change overtook', async () => {
    const held = new Map<string, (reply: Reply) => void>()
    handle = (config) => {
      if (config.url !== '/user/check-username') return { body: envelope({}) }
      return new Promise((done) => held.set(config.params.username, done))
    }
    await open('/workspace/profile/edit')
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await type('3-20位字母、数字、下划线', 'alpha')
    await vi.advanceTimersByTimeAsync(500)
    expect([...held.keys()]).toEqual(['alpha'])
    expect(document.querySelector('[data-testid="username-checking"]')).not.toBeNull()

    await type('3-20位字母、数字、下划线', 'beta')
    held.get('alpha')!({ body: envelope(null) })
    await settle()
    expect(document.body.textContent).not.toContain('用户名可用')
    expect(document.querySelector('[data-testid="username-ok"]')).toBeNull()

    await vi.advanceTimersByTimeAsync(500)
    held.get('beta')!({ status: 409, body: envelope(null, 409, '该用户名已占用') })
    await settle()
    expect(document.body.textContent).toContain('该用户名已被占用')
    expect(document.querySelector('[data-testid="username-bad"]')).not.toBeNull()

    await submit()
    expect(MessagePlugin.warning).toHaveBeenCalledWith('请等待用户名校验通过')
    expect(calls('put', '/user/profile')).toHaveLength(0)
  })

  it('refuses to save a new name within the check delay, and saves the starting name without a check', async () => {
    await open('/workspace/profile/edit')
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await type('3-20位字母、数字、下划线', 'li_na')
    await vi.advanceTimersByTimeAsync(300)
    await submit()
    expect(MessagePlugin.warning).toHaveBeenCalledWith('请等待用户名校验通过')
    expect(calls('get', '/user/check-username')).toHaveLength(0)

    // Back to the starting name: the pending check is cancelled and nothing blocks the save.
    await type('3-20位字母、数字、下划线', 'agent_li')
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls('get', '/user/check-username')).toHaveLength(0)
    handle = (config) =>
      config.url === '/user/profile' ? { body: envelope({ data: { ...USER, real_name: '李娜娜', new_token: 'tok-2' } }) } : { body: envelope({}) }
    await type('请输入真实姓名', '李娜娜')
    await submit()
    expect(JSON.parse(calls('put', '/user/profile')[0]!.data)).toEqual({
      username: 'agent_li',
      real_name: '李娜娜',
      email: '',
      phone: '13800000002',
    })
    expect(MessagePlugin.success).toHaveBeenCalledWith('个人信息已更新')
    const stored = JSON.parse(localStorage.getItem('userInfo')!)
    expect(stored).toMatchObject({ real_name: '李娜娜', username: 'agent_li' })
    expect(stored).not.toHaveProperty('new_token')
    expect(input('请输入真实姓名').value).toBe('李娜娜')
    expect(button('保存修改')).toBeTruthy()
  })
})
