import { ApiError } from '@/api/request'

/**
 * The `message` of the backend's HTTP error answer carried by a failed call, or undefined:
 * a refusal inside a 200 envelope, a network failure or a time-out carry no such answer.
 */
export function httpErrorMessage(err: unknown): string | undefined {
  if (!(err instanceof ApiError) || !err.response) return undefined
  const body: unknown = err.response.data
  if (body === null || typeof body !== 'object') return undefined
  const message = (body as { message?: unknown }).message
  return typeof message === 'string' && message !== '' ? message : undefined
}
