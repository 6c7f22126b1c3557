-- A stand-in for the game, as far as the built-in addon uses it: frames and
-- their events, C_Timer.After on a virtual clock, combat and instance state,
-- LoggingCombat with the game's rate limit, settings, the player's unit, bags,
-- banks, gear, the Great Vault, currencies and Mythic+ data.
--
-- Each world runs the addon's files, in the order its table of contents
-- names them, in a fresh global table that holds only these functions and
-- the Lua the game offers. Any other global the addon reads or sets is noted
-- and fails the case.

local game = {}

local EPOCH = 1767225600 -- 2026-01-01 00:00:00 UTC: time() at the clock's start

-- Values the game marks as secret: issecretvalue holds for them, and
-- comparing them with a number raises an error, as in the game.
local SECRET = {}
function game.secret(value)
  return setmetatable({ value = value }, SECRET)
end
local function is_secret(value)
  return type(value) == "table" and getmetatable(value) == SECRET
end

local BAG = {
  Backpack = 0, Bag_1 = 1, Bag_2 = 2, Bag_3 = 3, Bag_4 = 4, ReagentBag = 5,
  CharacterBankTab_1 = 6, CharacterBankTab_2 = 7, CharacterBankTab_3 = 8,
  CharacterBankTab_4 = 9, CharacterBankTab_5 = 10, CharacterBankTab_6 = 11,
  AccountBankTab_1 = 12, AccountBankTab_2 = 13, AccountBankTab_3 = 14, AccountBankTab_4 = 15, AccountBankTab_5 = 16,
}
game.BAG = BAG
local INTERACTION = { Merchant = 5, Banker = 8, GuildBanker = 10, AccountBanker = 68 }
game.INTERACTION = INTERACTION

local function is_character_bank(bag)
  return bag >= BAG.CharacterBankTab_1 and bag <= BAG.CharacterBankTab_6
end
local function is_warband_bank(bag)
  return bag >= BAG.AccountBankTab_1 and bag <= BAG.AccountBankTab_5
end

-- The Lua the game offers (no io, os, debug, require or loaders).
local LUA = {
  "assert", "error", "ipairs", "next", "pairs", "pcall", "select", "tonumber", "tostring", "type", "unpack",
  "rawget", "rawset", "rawequal", "setmetatable", "getmetatable", "xpcall", "string", "table", "math",
}

-- Globals the addon may look up and find missing, where the game may lack them.
local OPTIONAL = { issecretvalue = true, C_AddOns = true, MorvishDB = true }

local function deep_copy(value)
  if type(value) ~= "table" or is_secret(value) then
    return value
  end
  local out = {}
  for k, v in pairs(value) do
    out[deep_copy(k)] = deep_copy(v)
  end
  return out
end
game.deep_copy = deep_copy

local World = {}
World.__index = World

-- A world at the clock's start, in the open world, out of combat, with a
-- character whose bags, gear, vault, currencies and runs are filled in.
function game.world(addon_dir)
  local w = setmetatable({}, World)
  w.addon_dir = addon_dir
  w.now = 0
  w.seq = 0
  w.timers = {}
  w.frames = {}
  w.unknown_events = {}
  w.chat = {}
  w.calls = {}
  w.strays = {}
  -- combat logging
  w.instance = "none"
  w.combat = false
  w.logging = false
  w.logging_calls = {} -- times of the calls the game accepted
  w.logging_log = {} -- every call: { at, arg, answer }
  w.refuse_logging = false
  w.cvars = { advancedCombatLogging = "0" }
  w.cvar_refused = false
  -- the player
  w.guid = "Player-1403-0A1B2C3D"
  w.unit = { name = "Aria", realm = "Kestrel", region = 3, class = "MAGE", class_id = 8, level = 80 }
  w.build = { "12.0.1", "65000", "Jan 1 2026", 120001 }
  w.metadata = { Morvish = { Version = "1.2.1" } }
  w.has_issecretvalue = true
  w.has_addons_api = true -- C_AddOns
  -- containers: bag -> { slots = n, items = { [slot] = info } }
  w.containers = {
    [BAG.Backpack] = { slots = 20, items = { [1] = w:item(180653, "Mythic Keystone", 4), [2] = w:item(191380) } },
    [BAG.Bag_1] = { slots = 30, items = { [5] = w:item(210814, nil, 1, 20) } },
    [BAG.ReagentBag] = { slots = 36, items = {} },
    [BAG.CharacterBankTab_1] = { slots = 98, items = { [1] = w:item(224025) } },
    [BAG.AccountBankTab_1] = { slots = 98, items = { [3] = w:item(222417, nil, 3, 5) } },
  }
  w.bank_shown = nil -- nil, "character" or "warband": which bank's contents the game shows
  w.item_levels = {} -- "bag:slot" or "equip:slot" -> level
  w.gear = {
    [1] = { id = 212000, link = "|Hitem:212000|h[Helm]|h", quality = 4, level = 626 },
    [16] = { id = 222440, link = "|Hitem:222440|h[Staff]|h", quality = 4, level = 639 },
  }
  w.upgrades = {
    ["|Hitem:212000|h[Helm]|h"] = { trackString = "Hero", trackStringID = 973, currentLevel = 4, maxLevel = 6,
                                     maxItemLevel = 639 },
    ["|Hitem:222440|h[Staff]|h"] = { currentLevel = 0 },
  }
  w.keystone = { map = 503, level = 12 }
  w.challenge_active = false
  w.runs = {
    { mapChallengeModeID = 503, level = 12, completed = true, runScore = 310, durationSec = 1790,
      completionDate = { year = 26, month = 0, monthDay = 1, hour = 20, minute = 5, weekday = 4 } },
    { mapChallengeModeID = 505, level = 11, completed = false, runScore = 0, durationSec = 2400 },
  }
  w.vault = {
    available = false,
    activities = {
      { id = 41, type = 1, index = 1, threshold = 1, progress = 3, level = 12,
        rewards = { { type = 1, id = 0, quantity = 1, itemDBID = "0x01" } } },
      { id = 42, type = 3, index = 1, threshold = 2, progress = 0, level = 0, rewards = {} },
    },
    examples = { [41] = { "|Hitem:1|h[A]|h", "|Hitem:2|h[B]|h" }, [42] = { "", "" } },
  }
  w.currencies = {
    [2815] = { name = "Resonance Crystals", discovered = true, quantity = 1500, totalEarned = 9000,
               maxQuantity = 0, quantityEarnedThisWeek = 0, maxWeeklyQuantity = 0 },
    [3008] = { discovered = true, quantity = 0, totalEarned = 40, maxQuantity = 0,
               quantityEarnedThisWeek = 40, maxWeeklyQuantity = 0 },
    [3009] = { discovered = true, quantity = 0, totalEarned = 0 },
    [3010] = { discovered = false, quantity = 7, totalEarned = 7 },
  }
  w.currency_errors = {} -- id -> true: the call raises an error
  w.saved = nil -- MorvishDB as the saved-variables file holds it
  return w
end

function World.item(_, id, name, quality, count)
  return {
    itemID = id, hyperlink = "|Hitem:" .. id .. "|h[" .. (name or ("Item " .. id)) .. "]|h", stackCount = count or 1,
    quality = quality or 1, isBound = false, itemName = name,
  }
end

function World:count(name)
  self.calls[name] = (self.calls[name] or 0) + 1
end

-- Timers ------------------------------------------------------------------

function World:after(delay, callback)
  assert(type(delay) == "number" and delay >= 0, "C_Timer.After needs a delay")
  assert(type(callback) == "function", "C_Timer.After needs a function")
  self.seq = self.seq + 1
  self.timers[#self.timers + 1] = { at = self.now + delay, seq = self.seq, fn = callback }
end

-- Moves the clock on, running each timer that falls due, in order.
function World:advance(seconds)
  local target = self.now + seconds
  for _ = 1, 100000 do
    local best
    for i, t in ipairs(self.timers) do
      if t.at <= target and (not best or t.at < self.timers[best].at
          or (t.at == self.timers[best].at and t.seq < self.timers[best].seq)) then
        best = i
      end
    end
    if not best then
      break
    end
    local t = table.remove(self.timers, best)
    self.now = t.at
    t.fn()
  end
  self.now = target
end

function World:time()
  return EPOCH + math.floor(self.now)
end

-- Frames and events -------------------------------------------------------

function World:create_frame()
  local world = self
  local frame = { events = {}, scripts = {} }
  function frame.RegisterEvent(f, event)
    assert(f == frame, "RegisterEvent is a method")
    if world.unknown_events[event] then
      error("Frame:RegisterEvent(): Attempt to register unknown event \"" .. event .. "\"")
    end
    f.events[event] = true
  end
  function frame.UnregisterEvent(f, event)
    assert(f == frame, "UnregisterEvent is a method")
    f.events[event] = nil
  end
  function frame.IsEventRegistered(f, event)
    return f.events[event] == true
  end
  function frame.SetScript(f, kind, fn)
    assert(f == frame, "SetScript is a method")
    f.scripts[kind] = fn
  end
  self.frames[#self.frames + 1] = frame
  return frame
end

function World:fire(event, ...)
  for _, frame in ipairs(self.frames) do
    if frame.events[event] and frame.scripts.OnEvent then
      frame.scripts.OnEvent(frame, event, ...)
    end
  end
end

function World:listening(event)
  for _, frame in ipairs(self.frames) do
    if frame.events[event] then
      return true
    end
  end
  return false
end

-- What the game does ------------------------------------------------------

function World:enter(instance)
  self.instance = instance
  self:fire("PLAYER_ENTERING_WORLD", false, false)
end

function World:start_combat()
  self.combat = true
  self:fire("PLAYER_REGEN_DISABLED")
end

function World:end_combat()
  self.combat = false
  self:fire("PLAYER_REGEN_ENABLED")
end

-- Another addon or the /combatlog command spending the shared limit.
function World:spend_logging_calls(n)
  for _ = 1, n do
    self.logging_calls[#self.logging_calls + 1] = self.now
  end
end

function World:logging_combat(...)
  local on = ...
  local recent = {}
  for _, at in ipairs(self.logging_calls) do
    if at > self.now - 10 then
      recent[#recent + 1] = at
    end
  end
  self.logging_calls = recent
  local answer
  if not self.refuse_logging and #recent < 5 then
    recent[#recent + 1] = self.now
    if select("#", ...) > 0 then
      self.logging = on and true or false
    end
    answer = self.logging
  end
  self.logging_log[#self.logging_log + 1] = { at = self.now, arg = on, query = select("#", ...) == 0, answer = answer }
  return answer
end

function World:open_bank(kind)
  if kind == INTERACTION.Banker then
    self.bank_shown = "character"
  elseif kind == INTERACTION.AccountBanker then
    self.bank_shown = "warband"
  end
  self:fire("PLAYER_INTERACTION_MANAGER_FRAME_SHOW", kind)
end

-- The game says the frame hides while it still shows the contents, then
-- stops showing them.
function World:close_bank(kind)
  self:fire("PLAYER_INTERACTION_MANAGER_FRAME_HIDE", kind)
  self.bank_shown = nil
end

function World:slots(bag)
  if is_character_bank(bag) and self.bank_shown ~= "character" then
    return 0
  end
  if is_warband_bank(bag) and self.bank_shown == nil then
    return 0
  end
  local c = self.containers[bag]
  return c and c.slots or 0
end

-- The game's API ----------------------------------------------------------

function World:api()
  local w = self
  local api = {}
  api.CreateFrame = function(kind)
    assert(kind == "Frame", "the addon makes plain frames")
    return w:create_frame()
  end
  api.C_Timer = { After = function(delay, fn) w:after(delay, fn) end }
  api.InCombatLockdown = function() return w.combat end
  api.time = function() return w:time() end
  api.print = function(...)
    local parts = {}
    for i = 1, select("#", ...) do
      parts[#parts + 1] = tostring((select(i, ...)))
    end
    w.chat[#w.chat + 1] = table.concat(parts, " ")
  end
  api.GetInstanceInfo = function()
    return "Somewhere", w.instance, 0, "", 5, 0, false, 0, 0, nil
  end
  api.LoggingCombat = function(...) return w:logging_combat(...) end
  api.C_CVar = {
    GetCVar = function(name) return w.cvars[name] end,
    SetCVar = function(name, value)
      if w.cvar_refused then
        return false
      end
      w.cvars[name] = tostring(value)
      return true
    end,
  }
  if w.has_issecretvalue then
    api.issecretvalue = function(value) return is_secret(value) end
  end
  if w.has_addons_api then
    api.C_AddOns = {
      GetAddOnMetadata = function(name, field)
        local fields = w.metadata[name]
        return fields and fields[field]
      end,
    }
  end
  api.UnitGUID = function(unit)
    assert(unit == "player")
    return w.guid
  end
  api.UnitName = function(unit)
    assert(unit == "player")
    return w.unit.name
  end
  api.GetRealmName = function() return w.unit.realm end
  api.GetCurrentRegion = function() return w.unit.region end
  api.UnitClassBase = function(unit)
    assert(unit == "player")
    return w.unit.class, w.unit.class_id
  end
  api.UnitLevel = function(unit)
    assert(unit == "player")
    return w.unit.level
  end
  api.GetBuildInfo = function() return unpack(w.build) end
  api.Enum = { BagIndex = BAG, PlayerInteractionType = INTERACTION }
  api.C_Container = {
    GetContainerNumSlots = function(bag)
      w:count("GetContainerNumSlots:" .. bag)
      return w:slots(bag)
    end,
    GetContainerItemInfo = function(bag, slot)
      assert(slot >= 1 and slot <= w:slots(bag), "a slot outside the container")
      local c = w.containers[bag]
      return c and deep_copy(c.items[slot])
    end,
  }
  api.ItemLocation = {}
  api.ItemLocation.CreateFromBagAndSlot = function(mixin, bag, slot)
    assert(mixin == api.ItemLocation, "ItemLocation's constructors are methods")
    return { key = bag .. ":" .. slot }
  end
  api.ItemLocation.CreateFromEquipmentSlot = function(mixin, slot)
    assert(mixin == api.ItemLocation, "ItemLocation's constructors are methods")
    return { key = "equip:" .. slot }
  end
  api.C_Item = {
    GetCurrentItemLevel = function(location)
      local level = w.item_levels[location.key]
      if level == "error" then
        error("no item at " .. location.key)
      end
      return level
    end,
    GetItemUpgradeInfo = function(link)
      local info = w.upgrades[link]
      if info == "error" then
        error("bad link")
      end
      return deep_copy(info)
    end,
  }
  api.GetInventoryItemLink = function(unit, slot)
    assert(unit == "player")
    return w.gear[slot] and w.gear[slot].link
  end
  api.GetInventoryItemID = function(unit, slot)
    assert(unit == "player")
    return w.gear[slot] and w.gear[slot].id
  end
  api.GetInventoryItemQuality = function(unit, slot)
    assert(unit == "player")
    return w.gear[slot] and w.gear[slot].quality
  end
  api.C_MythicPlus = {
    RequestMapInfo = function() w:count("RequestMapInfo") end,
    GetOwnedKeystoneChallengeMapID = function() return w.keystone and w.keystone.map end,
    GetOwnedKeystoneLevel = function() return w.keystone and w.keystone.level end,
    GetRunHistory = function(include_previous_weeks, include_incomplete)
      assert(include_previous_weeks == false and include_incomplete == true, "this week's runs, all of them")
      w:count("GetRunHistory")
      return deep_copy(w.runs)
    end,
  }
  api.C_ChallengeMode = { IsChallengeModeActive = function() return w.challenge_active end }
  api.C_WeeklyRewards = {
    GetActivities = function()
      if w.vault == "error" then
        error("vault not ready")
      end
      return deep_copy(w.vault.activities)
    end,
    GetExampleRewardItemHyperlinks = function(id)
      local links = w.vault.examples[id]
      if links then
        return links[1], links[2]
      end
    end,
    HasAvailableRewards = function() return w.vault.available end,
  }
  api.C_CurrencyInfo = {
    GetCurrencyInfo = function(id)
      w:count("GetCurrencyInfo")
      if w.currency_errors[id] then
        error("bad currency " .. id)
      end
      return deep_copy(w.currencies[id])
    end,
  }
  return api
end

-- Loading the addon -------------------------------------------------------

-- The Lua files the table of contents names, in its order.
local function toc_files(dir)
  local files = {}
  local toc = assert(io.open(dir .. "/Morvish.toc", "rb"))
  for line in toc:lines() do
    if line ~= "" and not line:match("^##") then
      files[#files + 1] = line
    end
  end
  toc:close()
  return files
end

-- Logs in (or reloads): a fresh global table holding the saved record, the
-- addon's files run in order, the loading events, the first loading screen.
function World:log_in()
  self.frames = {}
  self.timers = {}
  local env = self:api()
  env._G = env
  local lua = {}
  for _, name in ipairs(LUA) do
    lua[name] = _G[name]
  end
  env.MorvishDB = deep_copy(self.saved)
  local world = self
  setmetatable(env, {
    __index = function(_, key)
      if lua[key] ~= nil then
        return lua[key]
      end
      if not OPTIONAL[key] then
        world.strays[#world.strays + 1] = "read " .. tostring(key)
      end
      return nil
    end,
    __newindex = function(t, key, value)
      if key ~= "MorvishDB" then
        world.strays[#world.strays + 1] = "set " .. tostring(key)
      end
      rawset(t, key, value)
    end,
  })
  self.env = env
  local private = {}
  for _, file in ipairs(toc_files(self.addon_dir)) do
    local chunk = assert(loadfile(self.addon_dir .. "/" .. file))
    setfenv(chunk, env)
    chunk("Morvish", private)
  end
  self:fire("ADDON_LOADED", "Blizzard_GroupFinder")
  self:fire("ADDON_LOADED", "Morvish")
  self:fire("PLAYER_ENTERING_WORLD", true, false)
end

-- Logs out: the game fires PLAYER_LOGOUT, then writes MorvishDB into the
-- saved-variables file, which keeps only plain values.
function World:log_out()
  self:fire("PLAYER_LOGOUT")
  self.saved = deep_copy(rawget(self.env, "MorvishDB"))
end

function World:record()
  return rawget(self.env, "MorvishDB")
end

function World:me()
  local record = self:record()
  return record and record.characters and record.characters[self.guid]
end

return game
