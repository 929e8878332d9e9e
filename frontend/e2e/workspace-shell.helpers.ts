// Accounts and backend calls for the workspace shell tests: fresh accounts registered through the
// public API the way the registration page does it, and sign-ins made straight at the backend,
// as another device of the same user would.
import type { APIRequestContext } from '@playwright/test'
import { expect } from './fixtures'
import { loadState } from './servers'

interface Envelope<T = unknown> {
  code: number
  message: string
  data: T
}

async function envelopeOf<T>(answer: Promise<{ json(): Promise<unknown>; status(): number }>): Promise<T> {
  const response = await answer
  const body = (await response.json()) as Envelope<T>
  expect(body, `backend answered ${JSON.stringify(body)}`).toMatchObject({ code: 0 })
  return body.data
}

let serial = 0

/** A phone number no other test of the run uses. */
export function freshPhone(): string {
  serial += 1
  const tail = `${Date.now() % 100000}`.padStart(5, '0') + `${serial % 1000}`.padStart(3, '0')
  return `139${tail}`
}

/**
 * Registers a new account (a tenant administrator of a tenant of its own, its username the
 * phone number) through captcha, SMS code and registration, as the registration page does.
 */
export async function registerAccount(request: APIRequestContext, password: string): Promise<string> {
  const phone = freshPhone()
  const captcha = await envelopeOf<{ captcha_id: string; question: string }>(request.get('/api/v1/captcha/generate'))
  const terms = /(\d+)\s*\+\s*(\d+)/.exec(captcha.question)
  if (!terms) throw new Error(`cannot read the captcha question "${captcha.question}"`)
  const answer = String(Number(terms[1]) + Number(terms[2]))
  const sms = await envelopeOf<{ code: string }>(request.post('/api/v1/sms/send', { data: { phone, captcha_id: captcha.captcha_id, answer } }))
  await envelopeOf(request.post('/api/v1/register', { data: { phone, sms_code: sms.code, password } }))
  return phone
}

/** The backend's own origin (not the host's), for calls that must not pass the relay. */
export function backendOrigin(): string {
  const state = loadState()
  return `http://${state.backendHost}:${state.backendPort}`
}

/**
 * Signs in at the backend directly. The backend believes X-Forwarded-For from a peer on this
 * machine, so `fromAddress` becomes the address of the login log entry.
 */
export async function signInAtBackend(
  request: APIRequestContext,
  account: string,
  password: string,
  options: { fromAddress?: string; userAgent?: string } = {},
): Promise<string> {
  const headers: Record<string, string> = {}
  if (options.fromAddress) headers['X-Forwarded-For'] = options.fromAddress
  if (options.userAgent) headers['User-Agent'] = options.userAgent
  const data = await envelopeOf<{ token: string }>(
    request.post(`${backendOrigin()}/api/v1/login`, { data: { account, password, remember: false }, headers }),
  )
  return data.token
}

export async function callAs<T>(
  request: APIRequestContext,
  token: string,
  method: 'GET' | 'POST' | 'PUT',
  path: string,
  body?: unknown,
): Promise<T> {
  return envelopeOf<T>(request.fetch(`/api/v1${path}`, { method, data: body, headers: { Authorization: `Bearer ${token}` } }))
}
