-- POST /api/v1/user/messages: the agent of BENCH_TOKEN writes into BENCH_SESSION.
wrk.method = "POST"
wrk.path = "/api/v1/user/messages"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"session_id":"' .. os.getenv("BENCH_SESSION") .. '","content":"您好，这是压测消息","msg_type":1}'

function response(status, headers, body)
  if status ~= 200 or not body:find('"code":0', 1, true) then
    io.stderr:write("unexpected answer: " .. status .. " " .. body:sub(1, 200) .. "\n")
    wrk.thread:stop()
  end
end
