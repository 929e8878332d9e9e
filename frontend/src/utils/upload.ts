/** Extensions accepted for chat uploads; the backend enforces the same list. */
export const DEFAULT_ALLOWED_EXTENSIONS: readonly string[] = [
  '.jpg', '.jpeg', '.png', '.gif', '.webp',
  '.pdf', '.doc', '.docx', '.xls', '.xlsx', '.txt', '.zip', '.rar', '.7z',
  '.mp4', '.mov', '.avi', '.wmv', '.flv', '.mkv', '.webm',
]

export const DEFAULT_MAX_UPLOAD_MB = 50

export interface UploadRules {
  /** Largest accepted size in megabytes (MiB). */
  maxSizeMB?: number
  /** Accepted extensions, lower case with the leading dot. */
  allowedExtensions?: readonly string[]
}

export type UploadCheck = { valid: true } | { valid: false; message: string }

/** Extension as the rules compare it: "." + the text after the last dot, in lower case. */
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.')
  return `.${(dot >= 0 ? name.slice(dot + 1) : name).toLowerCase()}`
}

/** Checks size first, then the extension, so an oversized file reports its size. */
export function validateUploadFile(file: Pick<File, 'name' | 'size'>, rules: UploadRules = {}): UploadCheck {
  const maxSizeMB = rules.maxSizeMB ?? DEFAULT_MAX_UPLOAD_MB
  const allowed = rules.allowedExtensions ?? DEFAULT_ALLOWED_EXTENSIONS
  if (file.size > maxSizeMB * 1024 * 1024) return { valid: false, message: `文件大小不能超过 ${maxSizeMB}MB` }
  if (!allowed.includes(fileExtension(file.name))) return { valid: false, message: '不支持的文件类型' }
  return { valid: true }
}

const UNITS = ['B', 'KB', 'MB', 'GB'] as const

/** "1.5 KB", "1 MB"; sizes beyond the gigabytes stay in GB. */
export function formatFileSize(bytes: number | null | undefined): string {
  if (!bytes || !Number.isFinite(bytes) || bytes <= 0) return '0 B'
  // Whole powers of 1024 by comparison: a logarithm can land just below an exact power.
  let index = 0
  while (index < UNITS.length - 1 && bytes >= 1024 ** (index + 1)) index += 1
  const value = Math.round((bytes / 1024 ** index) * 100) / 100
  return `${value} ${UNITS[index]}`
}
