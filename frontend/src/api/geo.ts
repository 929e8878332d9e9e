// The IP-geolocation service: a public JSON service answering `/{ip}/json/`, called straight
// from the page, without the REST client and without credentials. Its origin is a build
// setting; a local build may point it at the bundled backend, which answers the same shape.

export const GEO_ORIGIN: string = (import.meta.env.VITE_GEO_ORIGIN as string | undefined) || 'https://ipapi.co'

export interface GeoRecord {
  country_name?: string
  region?: string
  city?: string
  org?: string
}

export interface IpLocation {
  location: string
  operator: string
}

/** The address of the record of `ip`; the address is one path segment whatever it holds. */
export function geoUrl(ip: string, origin: string = GEO_ORIGIN): string {
  return `${origin.replace(/\/+$/, '')}/${encodeURIComponent(ip)}/json/`
}

/** What the dialog shows of a record: the place only when the city is known. */
export function describeLocation(record: GeoRecord): IpLocation {
  const text = (value: unknown) => (typeof value === 'string' ? value.trim() : '')
  const location = text(record.city)
    ? [text(record.country_name), text(record.region), text(record.city)].filter(Boolean).join(' ')
    : '未知'
  return { location, operator: text(record.org) || '未知' }
}

const FAILED: IpLocation = { location: '查询失败', operator: '查询失败' }

export async function lookupIpLocation(
  ip: string,
  fetchImpl: typeof fetch = (input, init) => window.fetch(input, init),
  origin: string = GEO_ORIGIN,
): Promise<IpLocation> {
  try {
    const response = await fetchImpl(geoUrl(ip, origin), { credentials: 'omit', headers: { Accept: 'application/json' } })
    if (!response.ok) return FAILED
    const record: unknown = await response.json()
    if (record === null || typeof record !== 'object' || Array.isArray(record)) return FAILED
    return describeLocation(record as GeoRecord)
  } catch {
    return FAILED
  }
}
