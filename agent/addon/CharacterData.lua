-- Morvish: keeps one current record of each character played (bags, bank,
-- the warband bank, gear, Great Vault, currencies, keystone and this week's
-- Mythic+ runs) in the account-wide saved variable MorvishDB. The game writes
-- it to the account's saved-variables file, which Morvish uploads unchanged:
-- so nothing here reads the account's name or BattleTag.

local ADDON_NAME = ...
local RECORD_VERSION = 1
local HIGHEST_CURRENCY = 5000

local frame = CreateFrame("Frame")

local db                 -- the loaded record; nil until loaded, or when a newer addon wrote it
local bank_open          -- nil, "character" (the bank with its warband tabs) or "warband" (that alone)
local waiting = {}       -- section -> the token of its running timer
local after_combat = {}  -- sections asked for during combat, in order
local run_finished = false
local map_info_asked = false

-- Plain values ------------------------------------------------------------

local function is_secret(value)
  if issecretvalue == nil then
    return false
  end
  local ok, secret = pcall(issecretvalue, value)
  return not ok or secret == true
end

-- A text, number or boolean, or a table whose keys and values are all plain,
-- with no secret value anywhere inside.
local function plain(value, depth)
  depth = depth or 0
  if depth > 20 or is_secret(value) then
    return false
  end
  local kind = type(value)
  if kind == "string" or kind == "number" or kind == "boolean" then
    return true
  end
  if kind ~= "table" then
    return false
  end
  for k, v in pairs(value) do
    if not plain(k, depth + 1) or not plain(v, depth + 1) then
      return false
    end
  end
  return true
end

-- Reads -------------------------------------------------------------------

-- The current item level at a location made by the named ItemLocation
-- constructor; nil on error or where the game lacks these.
local function item_level(constructor, ...)
  local ok, level = pcall(function(...)
    return C_Item.GetCurrentItemLevel(ItemLocation[constructor](ItemLocation, ...))
  end, ...)
  if ok and type(level) == "number" then
    return level
  end
  return nil
end

local function container_section(names)
  local slots, items = 0, {}
  for _, name in ipairs(names) do
    local bag = Enum.BagIndex[name]
    if bag ~= nil then
      local count = C_Container.GetContainerNumSlots(bag) or 0
      slots = slots + count
      for slot = 1, count do
        local info = C_Container.GetContainerItemInfo(bag, slot)
        if info then
          items[#items + 1] = {
            bag = bag,
            slot = slot,
            id = info.itemID,
            link = info.hyperlink,
            count = info.stackCount,
            quality = info.quality,
            bound = info.isBound,
            itemLevel = item_level("CreateFromBagAndSlot", bag, slot),
          }
        end
      end
    end
  end
  -- No slots at all: a closed bank, or the game logging out.
  if slots == 0 then
    return nil
  end
  return { slots = slots, items = items }
end

local BAGS = { "Backpack", "Bag_1", "Bag_2", "Bag_3", "Bag_4", "ReagentBag" }
local BANK = {
  "CharacterBankTab_1", "CharacterBankTab_2", "CharacterBankTab_3",
  "CharacterBankTab_4", "CharacterBankTab_5", "CharacterBankTab_6",
}
local WARBAND = {
  "AccountBankTab_1", "AccountBankTab_2", "AccountBankTab_3", "AccountBankTab_4", "AccountBankTab_5",
}

local function upgrade_of(link)
  local ok, info = pcall(C_Item.GetItemUpgradeInfo, link)
  if not ok or type(info) ~= "table" or info.trackString == nil then
    return nil
  end
  return {
    track = info.trackString,
    trackID = info.trackStringID,
    rank = info.currentLevel,
    ranks = info.maxLevel,
  }
end

local function read_equipped()
  local items = {}
  for slot = 1, 19 do
    local link = GetInventoryItemLink("player", slot)
    if link then
      items[#items + 1] = {
        slot = slot,
        id = GetInventoryItemID("player", slot),
        link = link,
        quality = GetInventoryItemQuality("player", slot),
        itemLevel = item_level("CreateFromEquipmentSlot", slot),
        upgrade = upgrade_of(link),
      }
    end
  end
  -- No gear shown at all: logging out, or a loading screen.
  if #items == 0 then
    return nil
  end
  return { items = items }
end

local function read_keystone()
  local backpack = Enum.BagIndex.Backpack
  -- Bags not loaded yet: whether there is a keystone can't be told.
  if backpack == nil or (C_Container.GetContainerNumSlots(backpack) or 0) == 0 then
    return nil
  end
  return {
    mapID = C_MythicPlus.GetOwnedKeystoneChallengeMapID(),
    level = C_MythicPlus.GetOwnedKeystoneLevel(),
  }
end

local function read_vault()
  local activities = C_WeeklyRewards.GetActivities()
  if type(activities) ~= "table" or next(activities) == nil then
    return nil
  end
  local list = {}
  for _, activity in ipairs(activities) do
    local rewards = {}
    if type(activity.rewards) == "table" then
      for _, reward in ipairs(activity.rewards) do
        rewards[#rewards + 1] = {
          type = reward.type,
          id = reward.id,
          quantity = reward.quantity,
          itemDBID = reward.itemDBID,
        }
      end
    end
    local entry = {
      id = activity.id,
      type = activity.type,
      index = activity.index,
      threshold = activity.threshold,
      progress = activity.progress,
      level = activity.level,
      rewards = rewards,
    }
    local example, example_upgrade = C_WeeklyRewards.GetExampleRewardItemHyperlinks(activity.id)
    if example ~= nil and example ~= "" then
      entry.example = example
    end
    if example_upgrade ~= nil and example_upgrade ~= "" then
      entry.exampleUpgrade = example_upgrade
    end
    list[#list + 1] = entry
  end
  return { available = C_WeeklyRewards.HasAvailableRewards(), activities = list }
end

local function read_currencies()
  local list = {}
  -- Every ID is asked: the game's currency list skips collapsed headers.
  for id = 1, HIGHEST_CURRENCY do
    local ok, info = pcall(C_CurrencyInfo.GetCurrencyInfo, id)
    -- Compared outside the protected call, so a secret value fails the
    -- whole section rather than leaving one currency out.
    if ok and type(info) == "table" and info.discovered
        and ((info.quantity or 0) > 0 or (info.totalEarned or 0) > 0) then
      list[#list + 1] = {
        id = id,
        quantity = info.quantity,
        totalEarned = info.totalEarned,
        maxQuantity = info.maxQuantity,
        earnedThisWeek = info.quantityEarnedThisWeek,
        maxWeekly = info.maxWeeklyQuantity,
      }
    end
  end
  return { scannedTo = HIGHEST_CURRENCY, list = list }
end

local function read_runs()
  -- This week's runs, finished in time or not.
  local history = C_MythicPlus.GetRunHistory(false, true)
  if type(history) ~= "table" then
    return nil
  end
  local list = {}
  for _, run in ipairs(history) do
    local entry = {
      mapID = run.mapChallengeModeID,
      level = run.level,
      completed = run.completed,
      score = run.runScore,
      duration = run.durationSec,
    }
    local date = run.completionDate
    if type(date) == "table" then
      entry.date = {
        year = date.year,
        month = date.month,
        day = date.monthDay,
        hour = date.hour,
        minute = date.minute,
      }
    end
    list[#list + 1] = entry
  end
  return { list = list }
end

-- Sections ----------------------------------------------------------------

local function always()
  return true
end

local SECTIONS = {
  bags = { delay = 2, when = always, read = function() return container_section(BAGS) end },
  bank = { delay = 1, when = function() return bank_open == "character" end,
           read = function() return container_section(BANK) end },
  warband = { delay = 1, when = function() return bank_open ~= nil end,
              read = function() return container_section(WARBAND) end },
  equipped = { delay = 2, when = always, read = read_equipped },
  keystone = { delay = 2, when = always, read = read_keystone },
  vault = { delay = 2, when = always, read = read_vault },
  currencies = { delay = 10, when = always, read = read_currencies, heavy = true },
  runs = { delay = 5, when = always, read = read_runs, heavy = true },
}

-- A keystone run that hasn't been marked finished and that the game calls
-- active (a game without the call: none).
local function run_under_way()
  if run_finished then
    return false
  end
  local ok, active = pcall(function()
    return C_ChallengeMode.IsChallengeModeActive()
  end)
  return ok and active == true
end

-- The player's entry, created when missing; nil without a usable GUID.
local function character()
  local ok, guid = pcall(UnitGUID, "player")
  if not ok or type(guid) ~= "string" or guid == "" or not plain(guid) then
    return nil
  end
  local entry = db.characters[guid]
  if type(entry) ~= "table" then
    entry = {}
    db.characters[guid] = entry
  end
  local got, about = pcall(function()
    local class, class_id = UnitClassBase("player")
    return {
      name = UnitName("player"),
      realm = GetRealmName(),
      region = GetCurrentRegion(),
      class = class,
      classID = class_id,
      level = UnitLevel("player"),
      build = (GetBuildInfo()),
    }
  end)
  if got and plain(about) then
    for key, value in pairs(about) do
      entry[key] = value
    end
  end
  entry.seen = time()
  return entry
end

local function remember_for_after_combat(name)
  for _, waiting_name in ipairs(after_combat) do
    if waiting_name == name then
      return
    end
  end
  after_combat[#after_combat + 1] = name
  frame:RegisterEvent("PLAYER_REGEN_ENABLED")
end

local function read(name)
  if not db then
    return
  end
  if InCombatLockdown() then
    remember_for_after_combat(name)
    return
  end
  local section = SECTIONS[name]
  if not section.when() then
    return
  end
  if section.heavy and run_under_way() then
    return
  end
  local ok, result = pcall(section.read)
  -- A failed, empty or unusable read leaves the last snapshot as it was.
  if not ok or result == nil or not plain(result) then
    return
  end
  result.at = time()
  if name == "warband" then
    db.warband.bank = result
    return
  end
  local entry = character()
  if entry then
    entry[name] = result
  end
end

local function ask(...)
  if not db then
    return
  end
  for i = 1, select("#", ...) do
    local name = select(i, ...)
    if not waiting[name] then
      local token = {}
      waiting[name] = token
      C_Timer.After(SECTIONS[name].delay, function()
        -- A read already done early (the bank closing) leaves this one out.
        if waiting[name] ~= token then
          return
        end
        waiting[name] = nil
        read(name)
      end)
    end
  end
end

-- The record --------------------------------------------------------------

local function load_record()
  local saved = MorvishDB
  if type(saved) == "table" and type(saved.version) == "number" and saved.version > RECORD_VERSION then
    -- Written by a newer addon: left untouched until the next login or reload.
    return
  end
  if type(saved) ~= "table" or type(saved.version) ~= "number" or saved.version < RECORD_VERSION then
    saved = { version = RECORD_VERSION }
    MorvishDB = saved
  end
  if type(saved.characters) ~= "table" then
    saved.characters = {}
  end
  if type(saved.warband) ~= "table" then
    saved.warband = {}
  end
  -- Inside the protected call: a client without C_AddOns gives no version.
  local ok, version = pcall(function()
    return C_AddOns.GetAddOnMetadata(ADDON_NAME, "Version")
  end)
  if ok and type(version) == "string" then
    saved.addon = version
  else
    saved.addon = nil
  end
  db = saved
end

-- Events ------------------------------------------------------------------

local function bank_kind(kind)
  local kinds = type(Enum) == "table" and Enum.PlayerInteractionType
  if type(kinds) ~= "table" or kind == nil then
    return nil
  end
  if kind == kinds.Banker then
    return "character"
  elseif kind == kinds.AccountBanker then
    return "warband"
  end
  return nil
end

local handlers = {}

function handlers.ADDON_LOADED(name)
  if name ~= ADDON_NAME then
    return
  end
  frame:UnregisterEvent("ADDON_LOADED")
  load_record()
end

function handlers.PLAYER_ENTERING_WORLD()
  if db and not map_info_asked then
    -- The run history may be empty until the game has fetched it.
    map_info_asked = true
    pcall(function()
      C_MythicPlus.RequestMapInfo()
    end)
  end
  ask("bags", "keystone", "equipped", "vault", "currencies", "runs")
end

function handlers.BAG_UPDATE_DELAYED()
  ask("bags", "keystone")
  if bank_open then
    ask("bank", "warband")
  end
end

function handlers.PLAYER_EQUIPMENT_CHANGED()
  ask("equipped")
end

function handlers.CURRENCY_DISPLAY_UPDATE()
  ask("currencies")
end

function handlers.WEEKLY_REWARDS_UPDATE()
  ask("vault")
end

function handlers.CHALLENGE_MODE_START()
  run_finished = false
end

function handlers.CHALLENGE_MODE_COMPLETED()
  -- The game may still call the run active.
  run_finished = true
  ask("runs", "keystone", "currencies")
end

function handlers.CHALLENGE_MODE_MAPS_UPDATE()
  ask("runs")
end

function handlers.PLAYER_INTERACTION_MANAGER_FRAME_SHOW(kind)
  -- Any other kind, the guild bank among them, is never read.
  local open = bank_kind(kind)
  if not open then
    return
  end
  bank_open = open
  ask("bank", "warband")
end

function handlers.PLAYER_INTERACTION_MANAGER_FRAME_HIDE(kind)
  if not bank_kind(kind) then
    return
  end
  -- A read still waiting is done now, while the bank may still be shown.
  for _, name in ipairs({ "bank", "warband" }) do
    if waiting[name] then
      waiting[name] = nil
      read(name)
    end
  end
  bank_open = nil
end

function handlers.PLAYER_REGEN_ENABLED()
  frame:UnregisterEvent("PLAYER_REGEN_ENABLED")
  local asked = after_combat
  after_combat = {}
  ask(unpack(asked))
end

frame:SetScript("OnEvent", function(_, event, ...)
  handlers[event](...)
end)

-- No PLAYER_LOGOUT: by then the game reports empty bags and gear, so the last
-- snapshot taken during play is what the game saves.
for _, event in ipairs({
  "ADDON_LOADED", "PLAYER_ENTERING_WORLD", "BAG_UPDATE_DELAYED", "PLAYER_EQUIPMENT_CHANGED",
  "CURRENCY_DISPLAY_UPDATE", "WEEKLY_REWARDS_UPDATE", "CHALLENGE_MODE_START", "CHALLENGE_MODE_COMPLETED",
  "PLAYER_INTERACTION_MANAGER_FRAME_SHOW", "PLAYER_INTERACTION_MANAGER_FRAME_HIDE",
}) do
  frame:RegisterEvent(event)
end
-- Not every client has this event; a refusal is no matter.
pcall(frame.RegisterEvent, frame, "CHALLENGE_MODE_MAPS_UPDATE")
