import type { RouteLocationNormalized, RouteLocationRaw } from 'vue-router'

const PUBLIC_PAGES = new Set(['/login', '/register', '/forgot-password'])

/**
 * Where a navigation goes, given whether a token is stored. Only the token's
 * presence counts: an expired one is found out by the first call that gets 401.
 */
export function guardTarget(to: RouteLocationNormalized, token: string): RouteLocationRaw | true {
  if (PUBLIC_PAGES.has(to.path) && token) return '/workspace'
  if (to.matched.some((record) => record.meta.requiresAuth === true) && !token) {
    return { path: '/login', query: { redirect: to.fullPath } }
  }
  return true
}
