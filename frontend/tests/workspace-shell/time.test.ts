import { describe, expect, it } from 'vitest'
import {
  formatDateMinute,
  formatDateTime,
  formatDateTimeOrNever,
  formatDay,
  formatMessageTime,
  formatRelativeTime,
  isZeroTime,
} from '@/utils/time'

// Texts without an offset are local times, so the tables hold in any time zone.
const NOW = '2024-03-05 14:07:09'

// The local wall-clock form of an instant, computed without the code under test.
function localText(instant: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0')
  return (
    `${instant.getFullYear()}-${pad(instant.getMonth() + 1)}-${pad(instant.getDate())} ` +
    `${pad(instant.getHours())}:${pad(instant.getMinutes())}:${pad(instant.getSeconds())}`
  )
}

describe('table time', () => {
  it.each([
    ['a local text', '2024-03-05 04:07:09', '2024-03-05 04:07:09'],
    ['an RFC 3339 UTC text, in local time', '2024-03-05T14:07:09Z', localText(new Date('2024-03-05T14:07:09Z'))],
    ['an offset text, in local time', '2024-12-31T23:59:59+08:00', localText(new Date('2024-12-31T23:59:59+08:00'))],
    ['a Date', new Date(2024, 0, 2, 3, 4, 5), '2024-01-02 03:04:05'],
    ['empty text', '', '-'],
    ['null', null, '-'],
    ['undefined', undefined, '-'],
    ['text that is no date', 'yesterday-ish', '-'],
    ['a day that does not exist', '2024-02-30 10:00:00', '-'],
    ['fractions of a second', '2024-03-05 14:07:09.987654', '2024-03-05 14:07:09'],
  ])('%s', (_name, value, expected) => {
    expect(formatDateTime(value)).toBe(expected)
  })

  it.each([
    ['the zero time', '0001-01-01T00:00:00Z', '-'],
    ['the zero time with an offset', '0001-01-01T08:05:43+08:05', '-'],
    ['year 0', '0000-12-31T23:00:00Z', '-'],
    ['year 2', '0002-06-01 10:00:00', '0002-06-01 10:00:00'],
    ['an ordinary time', '2024-03-05 14:07:09', '2024-03-05 14:07:09'],
    ['no time', '', '-'],
    ['text that is no date', 'soon', '-'],
  ])('registration time: %s', (_name, value, expected) => {
    expect(formatDateTimeOrNever(value)).toBe(expected)
  })

  it('tells the zero time from a real one', () => {
    expect(isZeroTime('0001-01-01T00:00:00Z')).toBe(true)
    expect(isZeroTime('1970-01-01T00:00:00Z')).toBe(false)
    expect(isZeroTime('')).toBe(false)
  })

  it('gives minutes and days in their own forms', () => {
    expect(formatDateMinute('2024-03-05 04:07:59')).toBe('2024-03-05 04:07')
    expect(formatDateMinute(undefined)).toBe('-')
    expect(formatDay(new Date(2024, 2, 1, 23, 59))).toBe('2024-03-01')
    expect(formatDay(null)).toBe('')
  })
})

describe('message time', () => {
  it.each([
    ['earlier today', '2024-03-05 00:00:00', '00:00'],
    ['later today', '2024-03-05 23:59:59', '23:59'],
    ['yesterday at its last second', '2024-03-04 23:59:59', '昨天 23:59'],
    ['yesterday at its first second', '2024-03-04 00:00:00', '昨天 00:00'],
    ['two days ago', '2024-03-03 23:59:00', '03-03 23:59'],
    ['the first day of the year', '2024-01-01 08:05:00', '01-01 08:05'],
    ['the last day of the year before', '2023-12-31 22:10:00', '2023-12-31 22:10'],
    ['no time', '', ''],
    ['null', null, ''],
    ['text that is no date', 'later', ''],
  ])('%s', (_name, value, expected) => {
    expect(formatMessageTime(value, NOW)).toBe(expected)
  })

  it('counts yesterday across a year end', () => {
    expect(formatMessageTime('2023-12-31 21:00:00', '2024-01-01 09:00:00')).toBe('昨天 21:00')
  })

  it('reads a UTC text in local time', () => {
    const instant = new Date(2024, 2, 5, 9, 30)
    expect(formatMessageTime(instant.toISOString(), NOW)).toBe('09:30')
  })
})

describe('relative time', () => {
  it.each([
    ['no time', '', '-'],
    ['text that is no date', 'whenever', '-'],
    ['this very second', NOW, '刚刚'],
    ['59 seconds ago', '2024-03-05 14:06:10', '刚刚'],
    ['a time ahead of the clock', '2024-03-05 18:00:00', '刚刚'],
    ['60 seconds ago', '2024-03-05 14:06:09', '1分钟前'],
    ['119 seconds ago', '2024-03-05 14:05:10', '1分钟前'],
    ['59 minutes 59 seconds ago', '2024-03-05 13:07:10', '59分钟前'],
    ['one hour ago', '2024-03-05 13:07:09', '1小时前'],
    ['23 hours 59 minutes ago', '2024-03-04 14:08:00', '23小时前'],
  ])('%s', (_name, value, expected) => {
    expect(formatRelativeTime(value, NOW)).toBe(expected)
  })

  it('shows a day or more as the locale short date', () => {
    expect(formatRelativeTime('2024-03-04 14:07:09', NOW, 'zh-CN')).toBe('2024/3/4')
    expect(formatRelativeTime('2023-11-20 08:00:00', NOW, 'en-US')).toBe('11/20/2023')
  })
})
