import dayjs from 'dayjs'
import type { Dayjs } from 'dayjs'

/** What an absent or unreadable time shows in tables and detail lists. */
export const NO_TIME = '-'

export type TimeInput = string | number | Date | null | undefined

const LOCAL_TEXT = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:[T ](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?$/

// A text without an offset is a local time. Built field by field because the
// Date constructor (which dayjs uses for such texts) maps years 0-99 to 19xx.
function parseLocalText(text: string): Dayjs | null {
  const m = LOCAL_TEXT.exec(text)
  if (!m) return null
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map((part) => Number(part ?? 0)) as number[]
  const milli = Number((m[7] ?? '').slice(0, 3).padEnd(3, '0'))
  const date = new Date(2000, 0, 1, hour, minute, second, milli)
  date.setFullYear(year!, month! - 1, day)
  // Out-of-range fields (month 13, day 32) would roll over into another date.
  if (date.getMonth() !== month! - 1 || date.getDate() !== day) return null
  return dayjs(date)
}

/** The moment of a backend time text (RFC 3339, or a local "YYYY-MM-DD HH:mm:ss"), or null. */
export function parseTime(value: TimeInput): Dayjs | null {
  if (value === null || value === undefined || value === '') return null
  const text = typeof value === 'string' ? value.trim() : undefined
  const time = text !== undefined && LOCAL_TEXT.test(text) ? parseLocalText(text) : dayjs(value)
  return time !== null && time.isValid() ? time : null
}

/**
 * The backend's zero time ("0001-01-01T00:00:00Z") stands for "never". The year is
 * read from the text: in local time it is year 1 east of UTC but year 0 west of it.
 */
export function isZeroTime(value: TimeInput): boolean {
  if (typeof value === 'string') {
    const year = /^\s*(\d{1,4})-/.exec(value)?.[1]
    if (year !== undefined) return Number(year) <= 1
  }
  const time = parseTime(value)
  return time !== null && time.year() <= 1
}

function formatWith(pattern: string, value: TimeInput, empty: string): string {
  const time = parseTime(value)
  return time ? time.format(pattern) : empty
}

/** Tables and detail lists: "2024-03-05 14:07:09" in local time; "-" when there is no time. */
export function formatDateTime(value: TimeInput, empty = NO_TIME): string {
  return formatWith('YYYY-MM-DD HH:mm:ss', value, empty)
}

/** A time that may be the backend's zero time, which shows like an empty one. */
export function formatDateTimeOrNever(value: TimeInput, empty = NO_TIME): string {
  return isZeroTime(value) ? empty : formatDateTime(value, empty)
}

/** "2024-03-05 14:07", for lists that leave out the seconds. */
export function formatDateMinute(value: TimeInput, empty = NO_TIME): string {
  return formatWith('YYYY-MM-DD HH:mm', value, empty)
}

/** "2024-03-05": the day form of date filters sent to the backend. */
export function formatDay(value: TimeInput, empty = ''): string {
  return formatWith('YYYY-MM-DD', value, empty)
}

/**
 * Time of a chat message, shorter the closer it is: "14:07" today, "昨天 14:07",
 * "03-05 14:07" earlier this year, "2023-03-05 14:07" before that. Nothing for no time.
 */
export function formatMessageTime(value: TimeInput, now: TimeInput = new Date()): string {
  const time = parseTime(value)
  if (!time) return ''
  const today = (parseTime(now) ?? dayjs()).startOf('day')
  const day = time.startOf('day')
  if (day.isSame(today)) return time.format('HH:mm')
  if (day.isSame(today.subtract(1, 'day'))) return `昨天 ${time.format('HH:mm')}`
  if (time.year() === today.year()) return time.format('MM-DD HH:mm')
  return time.format('YYYY-MM-DD HH:mm')
}

const MINUTE_MS = 60 * 1000
const HOUR_MS = 60 * MINUTE_MS
const DAY_MS = 24 * HOUR_MS

/**
 * Age of a time as the session list shows it: "刚刚" (also for a time ahead of the
 * clock), whole minutes, whole hours, then the date in the locale's short form.
 */
export function formatRelativeTime(value: TimeInput, now: TimeInput = new Date(), locale?: string): string {
  const time = parseTime(value)
  if (!time) return NO_TIME
  const age = (parseTime(now) ?? dayjs()).valueOf() - time.valueOf()
  if (age < MINUTE_MS) return '刚刚'
  if (age < HOUR_MS) return `${Math.floor(age / MINUTE_MS)}分钟前`
  if (age < DAY_MS) return `${Math.floor(age / HOUR_MS)}小时前`
  return time.toDate().toLocaleDateString(locale)
}
