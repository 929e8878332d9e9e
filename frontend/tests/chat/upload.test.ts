import { describe, expect, it } from 'vitest'
import { formatFileSize, validateUploadFile } from '@/utils/upload'

const MB = 1024 * 1024
const file = (name: string, size = 1) => ({ name, size })

describe('validateUploadFile', () => {
  it.each([
    ['exactly 50 MB', file('a.png', 50 * MB), undefined],
    ['one byte over 50 MB', file('a.png', 50 * MB + 1), '文件大小不能超过 50MB'],
    ['an empty file', file('a.pdf', 0), undefined],
    ['an upper-case extension', file('PHOTO.PNG'), undefined],
    ['a mixed-case extension', file('clip.WebM'), undefined],
    ['a BMP image', file('scan.BMP'), '不支持的文件类型'],
    ['only the last extension counts', file('report.pdf.exe'), '不支持的文件类型'],
    ['a disguised name', file('virus.exe.png'), undefined],
    ['a name without a dot is its own extension', file('README'), '不支持的文件类型'],
    ['so a bare "pdf" counts as .pdf', file('pdf'), undefined],
    ['a name ending in a dot', file('notes.'), '不支持的文件类型'],
    ['size is checked before the type', file('huge.exe', 60 * MB), '文件大小不能超过 50MB'],
  ])('%s', (_case, f, message) => {
    expect(validateUploadFile(f)).toEqual(message === undefined ? { valid: true } : { valid: false, message })
  })

  it.each([
    ['a smaller limit names itself', file('a.png', 2 * MB + 1), { maxSizeMB: 2 }, '文件大小不能超过 2MB'],
    ['a fractional limit', file('a.png', 0.5 * MB), { maxSizeMB: 0.5 }, undefined],
    ['an own extension list', file('a.png'), { allowedExtensions: ['.pdf'] }, '不支持的文件类型'],
    ['an own list is compared in lower case', file('A.CSV'), { allowedExtensions: ['.csv'] }, undefined],
  ])('with settings: %s', (_case, f, rules, message) => {
    expect(validateUploadFile(f, rules)).toEqual(message === undefined ? { valid: true } : { valid: false, message })
  })
})

describe('formatFileSize', () => {
  it.each([
    [0, '0 B'],
    [undefined, '0 B'],
    [null, '0 B'],
    [-5, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1234, '1.21 KB'],
    [1048575, '1024 KB'],
    [1048576, '1 MB'],
    [50 * MB, '50 MB'],
    [1024 ** 3, '1 GB'],
    [5 * 1024 ** 4, '5120 GB'],
  ])('%s bytes → %s', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text)
  })
})
