import { describe, expect, it, vi } from 'vitest'
import { browserFamily, loginLogQuery, loginRoleTag, operationTag } from '@/components/workspace/login-logs/logs'
import { describeLocation, geoUrl, lookupIpLocation } from '@/api/geo'

const UA = {
  chrome: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36',
  edge: 'Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0',
  oldEdge: 'Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) Edge/18.17763',
  firefox: 'Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0',
  iphoneSafari: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 Safari/604.1',
  iphoneApp: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148',
  androidWebView: 'Mozilla/5.0 (Linux; Android 14; Pixel 8; wv) AppleWebKit/537.36 Version/4.0 Mobile',
  curl: 'curl/8.5.0',
}

describe('browser family', () => {
  it.each([
    ['no user agent', '', '未知'],
    ['undefined', undefined, '未知'],
    ['Chrome', UA.chrome, 'Chrome'],
    ['Edge, which also names Chrome', UA.edge, 'Chrome'],
    ['old Edge without Chrome', UA.oldEdge, 'Edge'],
    ['Firefox', UA.firefox, 'Firefox'],
    ['Safari on an iPhone, which names Safari', UA.iphoneSafari, 'Safari'],
    ['an iPhone app without Safari', UA.iphoneApp, 'iPhone Safari'],
    ['an Android web view', UA.androidWebView, 'Android'],
    ['a command-line client', UA.curl, '其他'],
  ])('%s', (_name, ua, family) => {
    expect(browserFamily(ua)).toBe(family)
  })
})

describe('login log tags', () => {
  it.each([
    ['super_admin', '超级管理员', 'danger'],
    ['tenant_admin', '租户管理员', 'warning'],
    ['agent', '坐席', 'primary'],
    ['visitor', 'visitor', 'default'],
    ['', '-', 'default'],
  ])('role %j', (role, label, theme) => {
    expect(loginRoleTag(role)).toEqual({ label, theme })
  })

  it.each([
    ['login', '登录', 'success'],
    ['logout', '退出', 'default'],
    ['kicked', '退出', 'default'],
  ])('operation %s', (operation, label, theme) => {
    expect(operationTag(operation)).toEqual({ label, theme })
  })
})

describe('list query', () => {
  it.each([
    ['no filter', { operation: '', range: [] }, 1, 20, { page: 1, page_size: 20 }],
    ['the kind 登录', { operation: 'login', range: [] }, 1, 20, { page: 1, page_size: 20, operation: 'login' }],
    [
      'a range from the 1st to the 3rd',
      { operation: '', range: ['2024-03-01', '2024-03-03'] },
      2,
      50,
      { page: 2, page_size: 50, start_date: '2024-03-01', end_date: '2024-03-03' },
    ],
    [
      'a range of picked dates',
      { operation: 'logout', range: [new Date(2024, 2, 1, 15), new Date(2024, 2, 3, 0, 5)] },
      1,
      10,
      { page: 1, page_size: 10, operation: 'logout', start_date: '2024-03-01', end_date: '2024-03-03' },
    ],
    ['one end only', { operation: '', range: ['2024-03-01'] }, 1, 20, { page: 1, page_size: 20 }],
    ['an unreadable end', { operation: '', range: ['2024-03-01', 'soon'] }, 1, 20, { page: 1, page_size: 20 }],
  ] as const)('%s', (_name, filters, page, size, query) => {
    expect(loginLogQuery(filters, page, size)).toEqual(query)
  })
})

describe('address location', () => {
  it.each([
    ['a full record', { country_name: 'China', region: 'Zhejiang', city: 'Hangzhou', org: 'AS37963 Alibaba' }, 'China Zhejiang Hangzhou', 'AS37963 Alibaba'],
    ['no city but a country', { country_name: 'China', region: 'Zhejiang', org: 'X' }, '未知', 'X'],
    ['a city alone', { city: '本机回环地址', org: '本机' }, '本机回环地址', '本机'],
    ['no region', { country_name: 'Singapore', region: '', city: 'Singapore' }, 'Singapore Singapore', '未知'],
    ['an empty record', {}, '未知', '未知'],
  ])('%s', (_name, record, location, operator) => {
    expect(describeLocation(record)).toEqual({ location, operator })
  })

  it.each([
    ['IPv4', '8.8.8.8', 'https://geo.example/8.8.8.8/json/'],
    ['IPv6', '2001:db8::1', 'https://geo.example/2001%3Adb8%3A%3A1/json/'],
    ['a path in disguise', '../../admin?x=1#y', 'https://geo.example/..%2F..%2Fadmin%3Fx%3D1%23y/json/'],
  ])('the address of %s is one path segment', (_name, ip, url) => {
    expect(geoUrl(ip, 'https://geo.example/')).toBe(url)
  })

  it.each([
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['an answer that is not JSON', () => Promise.resolve(new Response('<html>', { status: 200 }))],
    ['an error status', () => Promise.resolve(new Response('{"error":true}', { status: 429 }))],
    ['a JSON array', () => Promise.resolve(new Response('[]', { status: 200 }))],
  ])('%s reads as 查询失败', async (_name, answer) => {
    await expect(lookupIpLocation('1.2.3.4', vi.fn(answer), '/geo')).resolves.toEqual({ location: '查询失败', operator: '查询失败' })
  })

  it('asks without credentials and reads the record', async () => {
    const record = { country_name: 'United States', region: 'California', city: 'Mountain View', org: 'Google' }
    const fetch = vi.fn<typeof globalThis.fetch>(() => Promise.resolve(new Response(JSON.stringify(record))))
    await expect(lookupIpLocation('8.8.8.8', fetch, '/api/v1/geo')).resolves.toEqual({
      location: 'United States California Mountain View',
      operator: 'Google',
    })
    const [url, init] = fetch.mock.calls[0]!
    expect(url).toBe('/api/v1/geo/8.8.8.8/json/')
    expect(init?.credentials).toBe('omit')
    expect(new Headers(init?.headers).has('Authorization')).toBe(false)
  })
})
