import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { Window } from 'happy-dom'

const windows: Window[] = []
afterEach(async () => {
  for (const win of windows.splice(0)) await win.happyDOM.close()
})

/** Opens a stand-alone page with the given storage, running its inline script. */
async function openPage(name: string, storage: Record<string, string>) {
  const html = readFileSync(join(process.cwd(), 'public', name), 'utf8')
  const win = new Window({
    url: `http://127.0.0.1:8680/${name}`,
    settings: {
      enableJavaScriptEvaluation: true,
      // Only our own page files run here.
      suppressInsecureJavaScriptEnvironmentWarning: true,
    },
  })
  windows.push(win)
  for (const [key, value] of Object.entries(storage)) win.localStorage.setItem(key, value)
  win.document.write(html)
  await win.happyDOM.waitUntilComplete()
  return win
}

const click = (win: Window, selector: string) => (win.document.querySelector(selector) as unknown as HTMLElement).click()

describe('clear sign-in page', () => {
  it.each([
    ['signed in', { token: 't', userInfo: '{}' }, ['⚠️ 检测到登录状态：', 'Token: 存在', 'UserInfo: 存在']],
    ['with only a record', { userInfo: '{}' }, ['⚠️ 检测到登录状态：', 'Token: 不存在', 'UserInfo: 存在']],
    ['signed out', {}, []],
  ])('opened %s shows the stored state', async (_name, storage, lines) => {
    const win = await openPage('clear-storage.html', storage)
    expect(win.document.title).toBe('清除登录状态')
    const status = [...win.document.querySelectorAll('#status strong, #status div div')].map((el) => el.textContent)
    expect(status).toEqual(lines)
  })

  it('removes the sign-in keys only, then loads the start page 3 s later', async () => {
    const win = await openPage('clear-storage.html', { token: 't', userInfo: '{}', rememberedAccount: '13800000000' })
    vi.spyOn(win.location, 'href', 'set').mockImplementation(() => undefined)
    const timers: Array<[() => void, number]> = []
    vi.spyOn(win, 'setTimeout').mockImplementation(((fn: () => void, ms: number) => {
      timers.push([fn, ms])
      return 1
    }) as never)
    click(win, '#clear')
    expect(win.localStorage.getItem('token')).toBeNull()
    expect(win.localStorage.getItem('userInfo')).toBeNull()
    expect(win.localStorage.getItem('rememberedAccount')).toBe('13800000000')
    expect(win.document.querySelector('#status')!.textContent).toBe('✅ 已清除！3秒后跳转到登录页...')
    expect(timers.map(([, ms]) => ms)).toEqual([3000])
  })
})

describe('debug page', () => {
  const shown = (win: Window) => JSON.parse(win.document.querySelector('#storage')!.textContent!)
  const messages = (win: Window) => [...win.document.querySelectorAll('#messages .msg')].map((el) => el.textContent)

  it('shows that a token exists, never the token', async () => {
    const win = await openPage('debug.html', {
      token: 'secret-token-value',
      userInfo: JSON.stringify({ username: 'amy', role: 'agent', tenant_id: 't-1' }),
    })
    expect(shown(win)).toEqual({ token: '存在', userInfo: { username: 'amy', role: 'agent', tenant_id: 't-1' } })
    expect(win.document.body.textContent).not.toContain('secret-token-value')
    expect(messages(win)).toEqual(['✅ 检测到 Token', '✅ 用户信息完整用户名: amy角色: agentTenant ID: t-1'])
  })

  it('shows a parse error and no user box for a broken record', async () => {
    const win = await openPage('debug.html', { userInfo: '{broken' })
    const state = shown(win)
    expect(state.token).toBeNull()
    expect(state.userInfo).toMatch(/^解析错误: /)
    expect(messages(win)).toEqual(['⚠️ 未检测到 Token，您未登录'])
  })

  it('fills missing members with their stand-ins and shows stored text as text', async () => {
    const win = await openPage('debug.html', { token: 't', userInfo: JSON.stringify({ username: '<img src=x onerror=alert(1)>' }) })
    expect(messages(win)[1]).toBe('✅ 用户信息完整用户名: <img src=x onerror=alert(1)>角色: 未知Tenant ID: 无')
    expect(win.document.querySelector('#messages img')).toBeNull()
  })

  it('"清除所有数据" empties the whole storage and refreshes the display', async () => {
    const win = await openPage('debug.html', { token: 't', userInfo: '{}', rememberedAccount: '1', ws_endpoint: '{}' })
    // The test browser has no dialogs of its own.
    const alert = vi.fn()
    Object.assign(win, { alert })
    click(win, '#clear-all')
    expect(win.localStorage.length).toBe(0)
    expect(alert).toHaveBeenCalledWith('已清除所有数据！')
    expect(shown(win)).toEqual({ token: null, userInfo: null })
    expect(messages(win)).toEqual(['⚠️ 未检测到 Token，您未登录'])
  })
})

describe('check pages', () => {
  it.each([
    ['test.html', 'Test', '如果看到这个，说明服务器正常'],
    ['simple-test.html', '简单测试', 'Vue 应用已挂载！如果看到这个，说明 Vue 正常工作'],
  ])('%s', async (name, title, text) => {
    const win = await openPage(name, {})
    expect(win.document.title).toBe(title)
    expect(win.document.body.textContent!.replace(/\s+/g, '')).toBe(text.replace(/\s+/g, ''))
  })
})
