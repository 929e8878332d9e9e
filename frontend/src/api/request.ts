import axios, { AxiosError, AxiosHeaders } from 'axios'
import type { AxiosInstance, AxiosRequestConfig, AxiosResponse, InternalAxiosRequestConfig } from 'axios'
import { MessagePlugin } from 'tdesign-vue-next'
import { v7 as uuidv7 } from 'uuid'
import { useAuthStore } from '@/stores/auth'
import { browser } from '@/utils/browser'
import type { ApiEnvelope } from './types'

export const REQUEST_TIMEOUT_MS = 30000
export const UPLOAD_TIMEOUT_MS = 120000

/** What a rejection carries: the envelope's message, and the HTTP answer when there was one. */
export class ApiError extends Error {
  readonly code?: number
  readonly response?: AxiosResponse

  constructor(message: string, options: { code?: number; response?: AxiosResponse; cause?: unknown } = {}) {
    super(message, { cause: options.cause })
    this.name = 'ApiError'
    this.code = options.code
    this.response = options.response
  }
}

function isBinary(config: AxiosRequestConfig): boolean {
  return config.responseType === 'blob' || config.responseType === 'arraybuffer'
}

function toastError(text: string): void {
  void MessagePlugin.error(text)
}

function signOutAndReload(): void {
  useAuthStore().logout()
  browser.loadPage('/login')
}

// Text answers are JSON whenever they parse, whatever their Content-Type says.
function parseBody(data: unknown): unknown {
  if (typeof data !== 'string') return data
  try {
    return JSON.parse(data)
  } catch {
    return data
  }
}

function onRequest(config: InternalAxiosRequestConfig): InternalAxiosRequestConfig {
  const headers = AxiosHeaders.from(config.headers)
  const token = useAuthStore().token
  if (token) headers.set('Authorization', `Bearer ${token}`)
  else headers.delete('Authorization')
  headers.set('X-Request-ID', uuidv7())
  config.headers = headers
  return config
}

function onAnswer(response: AxiosResponse): AxiosResponse | Promise<never> {
  if (isBinary(response.config)) return response
  const body = response.data as Partial<ApiEnvelope> | null
  const envelope = body !== null && typeof body === 'object' ? body : undefined
  if (!envelope || envelope.code !== 0) {
    const message = typeof envelope?.message === 'string' && envelope.message ? envelope.message : '请求失败'
    toastError(message)
    if (envelope?.code === 401) signOutAndReload()
    return Promise.reject(new ApiError(message, { code: envelope?.code }))
  }
  const data = envelope.data as { new_token?: unknown } | null | undefined
  if (data !== null && typeof data === 'object' && typeof data.new_token === 'string' && data.new_token !== '') {
    useAuthStore().setToken(data.new_token)
    console.log('[Token] 自动刷新 token')
  }
  // Callers get the envelope itself rather than the HTTP answer.
  return { ...response, data: envelope }
}

async function bodyMessage(response: AxiosResponse): Promise<string | undefined> {
  let body: unknown = response.data
  // A failed download still carries the backend's envelope, as bytes.
  if (typeof Blob !== 'undefined' && body instanceof Blob) body = parseBody(await body.text())
  else if (body instanceof ArrayBuffer) body = parseBody(new TextDecoder().decode(body))
  if (body !== null && typeof body === 'object') {
    const message = (body as { message?: unknown }).message
    if (typeof message === 'string' && message) return message
  }
  return undefined
}

async function onFailure(error: unknown): Promise<never> {
  if (error instanceof ApiError) throw error
  const err = error instanceof AxiosError ? error : undefined
  const response = err?.response
  if (response) {
    if (response.status === 401) {
      toastError('登录已过期，请重新登录')
      signOutAndReload()
      throw new ApiError('登录已过期，请重新登录', { code: 401, response, cause: error })
    }
    const message = (await bodyMessage(response)) || err.message || '请求失败'
    toastError(message)
    throw new ApiError(message, { response, cause: error })
  }
  const message = (error instanceof Error && error.message) || '网络错误'
  toastError(message)
  throw new ApiError(message, { cause: error })
}

function createClient(): AxiosInstance {
  const client = axios.create({
    baseURL: '/api/v1',
    timeout: REQUEST_TIMEOUT_MS,
    transformResponse: [parseBody],
  })
  client.interceptors.request.use(onRequest)
  client.interceptors.response.use(onAnswer, onFailure)
  return client
}

/** The one HTTP client of the interface. Tests swap its adapter. */
export const http = createClient()

type Options = Omit<AxiosRequestConfig, 'url' | 'method' | 'data'>

// Multipart bodies are uploads (files, imports) and get the longer time-out.
function withBodyTimeout(body: unknown, options: Options | undefined): Options {
  if (typeof FormData !== 'undefined' && body instanceof FormData && options?.timeout === undefined) {
    return { ...options, timeout: UPLOAD_TIMEOUT_MS }
  }
  return options ?? {}
}

async function envelopeOf<T>(pending: Promise<AxiosResponse>): Promise<ApiEnvelope<T>> {
  return (await pending).data as ApiEnvelope<T>
}

export const request = {
  get<T = unknown>(path: string, options?: Options): Promise<ApiEnvelope<T>> {
    return envelopeOf<T>(http.get(path, options))
  },
  post<T = unknown>(path: string, body?: unknown, options?: Options): Promise<ApiEnvelope<T>> {
    return envelopeOf<T>(http.post(path, body, withBodyTimeout(body, options)))
  },
  put<T = unknown>(path: string, body?: unknown, options?: Options): Promise<ApiEnvelope<T>> {
    return envelopeOf<T>(http.put(path, body, withBodyTimeout(body, options)))
  },
  delete<T = unknown>(path: string, options?: Options): Promise<ApiEnvelope<T>> {
    return envelopeOf<T>(http.delete(path, options))
  },
  /** A file answer (CSV export and the like): the whole HTTP answer with the bytes, no envelope check. */
  download(path: string, options?: Options): Promise<AxiosResponse<Blob>> {
    return http.get<Blob>(path, { ...options, responseType: 'blob' })
  },
  /** A multipart upload, with the upload time-out. */
  upload<T = unknown>(path: string, form: FormData, options?: Options): Promise<ApiEnvelope<T>> {
    return envelopeOf<T>(http.post(path, form, { timeout: UPLOAD_TIMEOUT_MS, ...options }))
  },
}

export default request
