import { AxiosError, AxiosHeaders } from 'axios'
import type { AxiosResponse, InternalAxiosRequestConfig } from 'axios'
import { http } from '@/api/request'

/** What the stubbed backend does with one request. */
export type Reply =
  | { status?: number; body?: unknown; contentType?: string }
  | { fail: 'network' | 'timeout' | 'silent' }

export interface HttpStub {
  /** Every request that reached the network, in order. */
  calls: InternalAxiosRequestConfig[]
  /** The URL as the browser would have sent it. */
  urlOf(config: InternalAxiosRequestConfig): string
}

/**
 * Replaces the client's network layer. Bodies are handed back as text (or as the
 * given Blob), the way a browser delivers them, so the client's own parsing runs.
 */
export function stubHttp(handle: (config: InternalAxiosRequestConfig) => Reply | Promise<Reply>): HttpStub {
  const calls: InternalAxiosRequestConfig[] = []
  http.defaults.adapter = async (config) => {
    calls.push(config)
    const reply = await handle(config)
    if ('fail' in reply) {
      if (reply.fail === 'network') throw new AxiosError('Network Error', AxiosError.ERR_NETWORK, config, {})
      if (reply.fail === 'timeout') {
        throw new AxiosError(`timeout of ${config.timeout}ms exceeded`, AxiosError.ECONNABORTED, config, {})
      }
      throw new AxiosError('', AxiosError.ERR_NETWORK, config, {})
    }
    const status = reply.status ?? 200
    const body = reply.body
    const data = body instanceof Blob || typeof body === 'string' ? body : JSON.stringify(body)
    const response: AxiosResponse = {
      data,
      status,
      statusText: String(status),
      headers: new AxiosHeaders({ 'content-type': reply.contentType ?? 'application/json' }),
      config,
      request: {},
    }
    // What axios's own adapters do with a status outside 2xx.
    if (status < 200 || status >= 300) {
      throw new AxiosError(
        `Request failed with status code ${status}`,
        status >= 500 ? AxiosError.ERR_BAD_RESPONSE : AxiosError.ERR_BAD_REQUEST,
        config,
        {},
        response,
      )
    }
    return response
  }
  return { calls, urlOf: (config) => http.getUri(config) }
}

export function envelope(data: unknown, code = 0, message = ''): { code: number; message: string; data: unknown } {
  return { code, message, data }
}
