-- wrk script: PUT a changing value so that every request is a real write.
local n = 0
request = function()
  n = n + 1
  return wrk.format("PUT", nil, nil, "value-" .. n)
end
