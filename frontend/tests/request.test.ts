import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { MessagePlugin } from 'tdesign-vue-next'
import { ApiError, request } from '@/api/request'
import { useAuthStore } from '@/stores/auth'
import { browser } from '@/utils/browser'
import { envelope, stubHttp } from './helpers/http-stub'
import type { Reply } from './helpers/http-stub'

const UUID_V7 = /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

function signIn(token = 'tok-1'): void {
  localStorage.setItem('token', token)
  localStorage.setItem('userInfo', JSON.stringify({ username: 'amy', role: 'agent' }))
  setActivePinia(createPinia())
}

beforeEach(() => {
  setActivePinia(createPinia())
})

describe('request headers', () => {
  it('sends no Authorization while signed out, but always a request id', async () => {
    const stub = stubHttp(() => ({ body: envelope(null) }))
    await request.get('/ping')
    const headers = stub.calls[0]!.headers
    expect(headers.has('Authorization')).toBe(false)
    expect(headers.get('X-Request-ID')).toMatch(UUID_V7)
    expect(stub.urlOf(stub.calls[0]!)).toBe('/api/v1/ping')
  })

  it('sends the stored token as a bearer token', async () => {
    signIn('abc.def')
    const stub = stubHttp(() => ({ body: envelope(null) }))
    await request.post('/login', { account: '13800000000' })
    expect(stub.calls[0]!.headers.get('Authorization')).toBe('Bearer abc.def')
  })

  it('gives requests sent within one millisecond distinct ids that sort in sending order', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date('2025-03-01T08:00:00.000Z'))
    const stub = stubHttp(() => ({ body: envelope(null) }))
    await Promise.all(Array.from({ length: 40 }, (_, i) => request.get(`/item/${i}`)))
    const ids = stub.calls.map((config) => String(config.headers.get('X-Request-ID')))
    expect(new Set(ids).size).toBe(ids.length)
    expect([...ids].sort()).toEqual(ids)
    // All of them carry the same millisecond.
    expect(new Set(ids.map((id) => id.slice(0, 13))).size).toBe(1)
  })
})

describe('request bodies, time-outs and query strings', () => {
  it.each([
    ['a JSON body', () => request.post('/x', { a: 1 }), 30000],
    ['a form-data body', () => request.post('/x', new FormData()), 120000],
    ['an upload', () => request.upload('/upload', new FormData()), 120000],
    ['a read', () => request.get('/x'), 30000],
  ])('%s has its time-out', async (_name, send, timeout) => {
    const stub = stubHttp(() => ({ body: envelope(null) }))
    await send()
    expect(stub.calls[0]!.timeout).toBe(timeout)
  })

  it('sends a plain object as JSON and form data as multipart', async () => {
    const stub = stubHttp(() => ({ body: envelope(null) }))
    await request.put('/user/profile', { username: 'amy' })
    const form = new FormData()
    form.append('file', new Blob(['x']), 'x.txt')
    await request.upload('/upload', form)
    expect(String(stub.calls[0]!.headers.get('Content-Type'))).toContain('application/json')
    expect(stub.calls[0]!.data).toBe('{"username":"amy"}')
    expect(stub.calls[1]!.data).toBe(form)
  })

  it.each([
    ['drops undefined and null members', { a: undefined, b: null, c: 'x' }, 'c=x'],
    ['repeats arrays as key[] members', { ids: [1, 2] }, 'ids%5B%5D=1&ids%5B%5D=2'],
    ['writes dates as ISO 8601', { from: new Date(Date.UTC(2024, 0, 2, 3, 4, 5)) }, 'from=2024-01-02T03:04:05.000Z'],
    ['encodes text with a space as +', { q: 'a b&c=d/é' }, 'q=a+b%26c%3Dd%2F%C3%A9'],
  ])('query %s', async (_name, params, query) => {
    const stub = stubHttp(() => ({ body: envelope(null) }))
    await request.get('/list', { params })
    expect(stub.urlOf(stub.calls[0]!)).toBe(`/api/v1/list?${query}`)
  })
})

interface FailureCase {
  name: string
  reply: Reply
  toast: string
  signsOut: boolean
  carriesResponse: boolean
}

const failures: FailureCase[] = [
  { name: '2xx with code 401', reply: { body: envelope(null, 401, '会话已失效') }, toast: '会话已失效', signsOut: true, carriesResponse: false },
  { name: '2xx with code 401 and no message', reply: { body: envelope(null, 401) }, toast: '请求失败', signsOut: true, carriesResponse: false },
  { name: '2xx with another code', reply: { body: envelope(null, 1001, '密码错误') }, toast: '密码错误', signsOut: false, carriesResponse: false },
  { name: '2xx without an envelope', reply: { body: { data: 1 } }, toast: '请求失败', signsOut: false, carriesResponse: false },
  { name: '2xx that is not JSON', reply: { body: '<html>oops</html>', contentType: 'text/html' }, toast: '请求失败', signsOut: false, carriesResponse: false },
  { name: 'HTTP 401', reply: { status: 401, body: envelope(null, 401, 'token expired') }, toast: '登录已过期，请重新登录', signsOut: true, carriesResponse: true },
  { name: 'HTTP 500 with a message', reply: { status: 500, body: envelope(null, 500, '数据库繁忙') }, toast: '数据库繁忙', signsOut: false, carriesResponse: true },
  { name: 'HTTP 404 without a body message', reply: { status: 404, body: 'Not Found', contentType: 'text/plain' }, toast: 'Request failed with status code 404', signsOut: false, carriesResponse: true },
  { name: 'relay: backend down', reply: { status: 502, body: envelope(null, 502, '后端服务不可用') }, toast: '后端服务不可用', signsOut: false, carriesResponse: true },
  { name: 'relay: proxy failure', reply: { status: 502, body: envelope(null, 502, '代理请求失败') }, toast: '代理请求失败', signsOut: false, carriesResponse: true },
  { name: 'network failure', reply: { fail: 'network' }, toast: 'Network Error', signsOut: false, carriesResponse: false },
  { name: 'time-out', reply: { fail: 'timeout' }, toast: 'timeout of 30000ms exceeded', signsOut: false, carriesResponse: false },
  { name: 'failure without any text', reply: { fail: 'silent' }, toast: '网络错误', signsOut: false, carriesResponse: false },
]

describe('failures', () => {
  it.each(failures)('$name: one toast "$toast"', async ({ reply, toast, signsOut, carriesResponse }) => {
    signIn()
    stubHttp(() => reply)
    const error = await request.get('/current-user').then(
      () => {
        throw new Error('resolved')
      },
      (err: unknown) => err,
    )
    expect(error).toBeInstanceOf(ApiError)
    expect(MessagePlugin.error).toHaveBeenCalledTimes(1)
    expect(MessagePlugin.error).toHaveBeenCalledWith(toast)
    expect((error as ApiError).response !== undefined).toBe(carriesResponse)
    const auth = useAuthStore()
    expect(auth.token === '').toBe(signsOut)
    expect(localStorage.getItem('token') === null).toBe(signsOut)
    expect(localStorage.getItem('userInfo') === null).toBe(signsOut)
    if (signsOut) expect(browser.loadPage).toHaveBeenCalledWith('/login')
    else expect(browser.loadPage).not.toHaveBeenCalled()
  })

  it('rejects a refused envelope with its message as the error text', async () => {
    stubHttp(() => ({ body: envelope(null, 1001, '密码错误') }))
    await expect(request.post('/login', {})).rejects.toThrow('密码错误')
  })

  it('lets a page read the body of an HTTP error', async () => {
    stubHttp(() => ({ status: 409, body: envelope(null, 409, '用户名已占用') }))
    const error = (await request.get('/user/check-username').catch((err: unknown) => err)) as ApiError
    expect((error.response?.data as { message: string }).message).toBe('用户名已占用')
  })
})

describe('answers', () => {
  it('resolves with the envelope, also when data is null, and keeps the token', async () => {
    signIn('old')
    stubHttp(() => ({ body: envelope(null) }))
    const answer = await request.get('/x')
    expect(answer).toEqual({ code: 0, message: '', data: null })
    expect(useAuthStore().token).toBe('old')
    expect(MessagePlugin.error).not.toHaveBeenCalled()
  })

  it('parses JSON text whatever its content type', async () => {
    stubHttp(() => ({ body: JSON.stringify(envelope({ n: 1 })), contentType: 'text/plain' }))
    expect((await request.get('/x')).data).toEqual({ n: 1 })
  })

  it('stores a replacement token before the caller sees the answer, and sends it next', async () => {
    signIn('old')
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined)
    const stub = stubHttp(() => ({ body: envelope({ new_token: 'fresh', name: 'x' }) }))
    const answer = await request.get('/x')
    expect(localStorage.getItem('token')).toBe('fresh')
    expect(useAuthStore().token).toBe('fresh')
    expect(answer.data).toEqual({ new_token: 'fresh', name: 'x' })
    expect(log).toHaveBeenCalledWith('[Token] 自动刷新 token')
    await request.get('/y')
    expect(stub.calls[1]!.headers.get('Authorization')).toBe('Bearer fresh')
  })

  it('ignores an empty replacement token', async () => {
    signIn('old')
    stubHttp(() => ({ body: envelope({ new_token: '' }) }))
    await request.get('/x')
    expect(useAuthStore().token).toBe('old')
  })

  it('hands a binary answer over whole, without an envelope check or a toast', async () => {
    const bytes = new Blob(['id,title\n1,"a"\n'], { type: 'text/csv' })
    const stub = stubHttp(() => ({ body: bytes, contentType: 'text/csv' }))
    const response = await request.download('/tickets/export', { params: { status: 'open' } })
    expect(stub.calls[0]!.responseType).toBe('blob')
    expect(response.status).toBe(200)
    expect(await (response.data as Blob).text()).toBe('id,title\n1,"a"\n')
    expect(MessagePlugin.error).not.toHaveBeenCalled()
  })

  it('shows the message of a failed download read from its bytes', async () => {
    stubHttp(() => ({ status: 403, body: new Blob([JSON.stringify(envelope(null, 403, '无权导出'))]) }))
    await expect(request.download('/tickets/export')).rejects.toThrow('无权导出')
    expect(MessagePlugin.error).toHaveBeenCalledWith('无权导出')
  })
})
