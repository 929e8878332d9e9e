import { createRouter, createWebHistory } from 'vue-router'
import type { RouterHistory } from 'vue-router'
import { useAuthStore } from '@/stores/auth'
import { guardTarget } from './guard'
import { routes } from './routes'

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean
    title?: string
  }
}

export function createAppRouter(history: RouterHistory = createWebHistory('/admin/')) {
  const router = createRouter({ history, routes })
  router.beforeEach((to) => guardTarget(to, useAuthStore().token))
  return router
}
